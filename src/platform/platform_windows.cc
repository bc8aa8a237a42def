// Windows: files, paths, clock and randomness through the wide (UTF-16)
// system calls, with every text converted at the boundary, so the rest of
// the program speaks UTF-8 only.
#include "platform/win_util.h"

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"
#include "platform/clean_path.h"
#include "platform/platform.h"
#include "platform/windows_args.h"

namespace plr::platform {

using base::Error;
using base::fail;

// ---- conversion, errors, handles ----

namespace win {

int errnoFromWin(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return 0;
  }
}

Error winError(std::string_view what, DWORD code) {
  if (const int errnum = errnoFromWin(code); errnum != 0) return Error::fromErrno(what, errnum);
  std::string reason;
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n > 0 && text != nullptr) reason = base::trimmed(base::narrow(std::wstring_view(text, n)));
  if (text != nullptr) ::LocalFree(text);
  if (reason.empty()) reason = fmt::format("Windows error {}", code);
  std::string message(what);
  if (!message.empty()) message += ": ";
  return Error(message + reason);
}

int64_t fileTimeToUnixNanos(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01 in 100 ns
  return (static_cast<int64_t>(ticks) - static_cast<int64_t>(kEpochDiff)) * 100;
}

}  // namespace win

using win::Handle;

namespace {

// Our standard streams carry bytes: a line feed stays a line feed (the C
// runtime would write CR LF in text mode) and byte 0x1A is no end of input.
// A real console gets UTF-8 code pages and ANSI sequence processing for the
// program's lifetime; the code pages the person had come back at exit.
UINT gOldOutputCP = 0;
UINT gOldInputCP = 0;

void restoreConsole() {
  if (gOldOutputCP != 0) ::SetConsoleOutputCP(gOldOutputCP);
  if (gOldInputCP != 0) ::SetConsoleCP(gOldInputCP);
}

bool prepareStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode)) {
    ::SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    const UINT outputCP = ::GetConsoleOutputCP();
    const UINT inputCP = ::GetConsoleCP();
    if (outputCP != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) gOldOutputCP = outputCP;
    if (inputCP != CP_UTF8 && ::SetConsoleCP(CP_UTF8)) gOldInputCP = inputCP;
    if (gOldOutputCP != 0 || gOldInputCP != 0) std::atexit(restoreConsole);
  }
  return true;
}

[[maybe_unused]] const bool gStdioReady = prepareStdio();

bool isSep(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the leading volume name: "C:" or "\\host\share".
size_t volumeNameLen(std::string_view path) {
  if (path.size() < 2) return 0;
  if (path[1] == ':' && isLetter(path[0])) return 2;
  if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) && path[2] != '.') {
    // \\host\share: the host, one separator, then the share.
    size_t n = 3;
    while (n < path.size() - 1 && !isSep(path[n])) ++n;
    if (n >= path.size() - 1 || isSep(path[n + 1])) return 0;
    ++n;
    while (n < path.size() && !isSep(path[n])) ++n;
    return n;
  }
  return 0;
}

std::string fromSlash(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

class FileAttributes {
 public:
  explicit FileAttributes(const std::wstring& path) : attrs_(::GetFileAttributesW(path.c_str())) {}
  bool exists() const { return attrs_ != INVALID_FILE_ATTRIBUTES; }
  bool directory() const { return exists() && (attrs_ & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool reparsePoint() const { return exists() && (attrs_ & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  DWORD get() const { return attrs_; }

 private:
  DWORD attrs_;
};

// Opens an existing file or directory for queries only, following links.
Handle openForQuery(const std::wstring& path) {
  return Handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(win::lastError("write " + path));
    data.remove_prefix(written);
  }
  return {};
}

std::vector<std::string> pathExtensions() {
  std::vector<std::string> exts;
  for (const std::string& e : base::splitString(base::rawEnv(L"PATHEXT"), ';')) {
    std::string ext = base::toLowerAscii(base::trimSpace(e));
    if (ext.size() > 1 && ext[0] == '.') exts.push_back(std::move(ext));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

bool isRegularFile(const std::string& path) { return statKind(path) == FileKind::kFile; }

// The extension of the last element, lower case, with its dot; empty when
// there is none.
std::string extensionOf(std::string_view file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return {};
  const size_t sep = file.find_last_of(":\\/");
  if (sep != std::string_view::npos && sep > dot) return {};
  return base::toLowerAscii(file.substr(dot));
}

std::string findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  const std::string ext = extensionOf(file);
  if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end() && isRegularFile(file)) return file;
  for (const std::string& e : exts) {
    if (std::string candidate = file + e; isRegularFile(candidate)) return candidate;
  }
  return {};
}

}  // namespace

// ---- identity and paths ----

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // Split by the C runtime's own rules (windows_args.h); CommandLineToArgvW
  // would pull in shell32, whose loading costs every start of the program
  // more than everything else it does for a short command.
  const wchar_t* line = ::GetCommandLineW();
  if (line == nullptr) return {argv, argv + argc};
  return splitWindowsCommandLine(base::narrow(line));
}

std::string profileDir() {
  if (std::string profile = base::trimmed(base::rawEnv(L"USERPROFILE")); !profile.empty()) return profile;
  // The known-folder API, loaded only here: shell32 and ole32 are expensive
  // to load and needed only when the variable is missing.
  using GetKnownFolder = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
  using FreeTaskMem = void(WINAPI*)(void*);
  HMODULE shell = ::LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole = ::LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  std::string out;
  if (shell != nullptr && ole != nullptr) {
    auto get = reinterpret_cast<GetKnownFolder>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "SHGetKnownFolderPath")));
    auto release = reinterpret_cast<FreeTaskMem>(reinterpret_cast<void*>(::GetProcAddress(ole, "CoTaskMemFree")));
    wchar_t* path = nullptr;
    if (get != nullptr && SUCCEEDED(get(FOLDERID_Profile, 0, nullptr, &path)) && path != nullptr) out = base::narrow(path);
    if (release != nullptr && path != nullptr) release(path);
  }
  if (ole != nullptr) ::FreeLibrary(ole);
  if (shell != nullptr) ::FreeLibrary(shell);
  return out;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError("GetModuleFileName"));
    if (n < buf.size()) {
      std::string path = base::narrow(std::wstring_view(buf.data(), n));
      if (path.starts_with("\\\\?\\")) path.erase(0, 4);
      return path;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> currentDir() {
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return fail(win::lastError("getwd"));
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return fail(win::lastError("getwd"));
  return base::narrow(std::wstring_view(buf.data(), got));
}

std::string_view osName() { return "windows"; }

std::string_view archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "386";
#endif
}

std::string_view exeSuffix() { return ".exe"; }

bool isAbsPath(std::string_view path) {
  const size_t vol = volumeNameLen(path);
  if (vol == 0) return false;
  if (vol > 2) return true;  // \\host\share
  return path.size() > vol && isSep(path[vol]);
}

std::string cleanPath(std::string_view path) {
  const std::string_view original = path;
  const size_t volLen = volumeNameLen(path);
  const std::string vol = fromSlash(path.substr(0, volLen));
  path.remove_prefix(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0]) && isSep(original[1])) return fromSlash(original);
    return vol + ".";
  }
  return vol + cleanElements(path, isSep(path[0]), '\\', isSep);
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty() && !isSep(joined.back())) joined += '\\';
    joined += p;
  }
  if (joined.empty()) return {};
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t volLen = volumeNameLen(path);
  size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(volLen, i - volLen));
  if (dir == "." && volLen > 2) return fromSlash(path.substr(0, volLen));
  return fromSlash(path.substr(0, volLen)) + dir;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  path.remove_prefix(std::min(volumeNameLen(path), path.size()));
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

Result<std::string> absPath(std::string_view path) {
  if (isAbsPath(path)) return cleanPath(path);
  const std::wstring wide = base::widen(path.empty() ? "." : path);
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(win::lastError("abs " + std::string(path)));
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetFullPathNameW(wide.c_str(), n, buf.data(), nullptr);
  if (got == 0 || got >= n) return fail(win::lastError("abs " + std::string(path)));
  return cleanPath(base::narrow(std::wstring_view(buf.data(), got)));
}

Result<std::string> realPath(std::string_view path) {
  const std::string p(path);
  Handle h = openForQuery(base::widen(p));
  if (!h) return fail(win::lastError("realpath " + p));
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(win::lastError("realpath " + p));
    if (n < buf.size()) {
      std::string out = base::narrow(std::wstring_view(buf.data(), n));
      if (out.starts_with("\\\\?\\UNC\\")) return "\\\\" + out.substr(8);
      if (out.starts_with("\\\\?\\")) return out.substr(4);
      return out;
    }
    buf.resize(n + 1);
  }
}

std::string lookPath(std::string_view name) {
  const std::string n(name);
  if (n.empty()) return {};
  const std::vector<std::string> exts = pathExtensions();
  if (!isBareName(n)) return findExecutable(n, exts);
  for (std::string dir : base::splitString(base::rawEnv(L"PATH"), ';')) {
    // Entries may be quoted ("C:\Program Files\x"); an empty one would mean
    // the working directory, which is never searched implicitly.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (std::string found = findExecutable(joinPath({dir, n}), exts); !found.empty()) return found;
  }
  return {};
}

bool isBareName(std::string_view name) { return name.find_first_of(":\\/") == std::string_view::npos; }

std::string startPath(std::string_view name) {
  if (isBareName(name)) return lookPath(name);
  if (std::string found = lookPath(name); !found.empty()) return found;
  return std::string(name);
}

// ---- clock and randomness ----

int64_t nowUnixNanos() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  return win::fileTimeToUnixNanos(ft);
}

int64_t monotonicNanos() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  const int64_t ticks = c.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

Status secureRandom(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(len, 1u << 20));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return base::failf("BCryptGenRandom: status {:#x}", static_cast<unsigned long>(st));
    p += chunk;
    len -= chunk;
  }
  return {};
}

// ---- file system ----

FileKind statKind(const std::string& path) {
  if (path.empty()) return FileKind::kMissing;
  const std::wstring wide = base::widen(path);
  FileAttributes attrs(wide);
  if (!attrs.exists()) return FileKind::kMissing;
  if (attrs.reparsePoint()) {
    // A link: the kind of what it points to.
    Handle h = openForQuery(wide);
    BY_HANDLE_FILE_INFORMATION info;
    if (!h || !::GetFileInformationByHandle(h.get(), &info)) return FileKind::kMissing;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kDirectory : FileKind::kFile;
  }
  if (attrs.directory()) return FileKind::kDirectory;
  if ((attrs.get() & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::kOther;
  return FileKind::kFile;
}

Error notRegularFile(const std::string& path) { return Error(path + " is not a regular file"); }

Result<std::string> readFile(const std::string& path) {
  Handle h(::CreateFileW(base::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::lastError("open " + path));
  // A pipe or a device (CON, NUL, a named pipe) could block the reads.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return fail(notRegularFile(path));
  std::string out;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return fail(win::winError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// A descriptor of the C runtime, opened in binary mode and not inherited.
Result<InputFile> InputFile::open(const std::string& path) {
  const int fd = ::_wopen(base::widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return fail(Error::fromErrno("open " + path, errno));
  struct _stati64 st{};
  if (::_fstati64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return fail(notRegularFile(path));
  }
  return InputFile(fd, path);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<size_t> InputFile::read(char* buf, size_t len) {
  const int n = ::_read(fd_, buf, static_cast<unsigned>(std::min<size_t>(len, 1u << 30)));
  if (n < 0) return fail(Error::fromErrno("read " + path_, errno));
  return static_cast<size_t>(n);
}

Result<uint64_t> InputFile::size() const {
  struct _stati64 st{};
  if (::_fstati64(fd_, &st) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

Status InputFile::seek(uint64_t offset) {
  if (::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) < 0) return fail(Error::fromErrno("seek " + path_, errno));
  return {};
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  // Windows has no permission bits; a mode without the owner's write bit
  // makes the new file read-only, as close as it gets.
  const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  Handle h(::CreateFileW(base::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_ALWAYS, attrs, nullptr));
  if (!h) return fail(win::lastError("open " + path));
  if (auto st = writeAll(h.get(), data, path); !st) return st;
  if (!::CloseHandle(h.release())) return fail(win::lastError("close " + path));
  return {};
}

Status writeNewFile(const std::string& path, std::string_view data, unsigned mode) {
  // CREATE_NEW fails on any name that exists, a link included, and never
  // opens a link's target.
  const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  const std::wstring wide = base::widen(path);
  Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attrs | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h) return fail(win::lastError("open " + path));
  Status st = writeAll(h.get(), data, path);
  if (!::CloseHandle(h.release()) && st) st = fail(win::lastError("close " + path));
  if (!st) {
    ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(wide.c_str());
  }
  return st;
}

Status removeFile(const std::string& path) {
  // DeleteFileW removes a link itself, never its target.
  if (!::DeleteFileW(base::widen(path).c_str())) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(win::winError("remove " + path, err));
  }
  return {};
}

Status writeStdout(std::string_view data) {
  return writeAll(::GetStdHandle(STD_OUTPUT_HANDLE), data, "/dev/stdout");
}

namespace {

struct ShortAppend {
  size_t bytes;
  std::function<void()> between;
};
// A plain pointer: MinGW's thread-local objects with destructors crash
// under many threads (seen under Wine), plain values do not.
thread_local ShortAppend* shortAppend = nullptr;

// One write of the whole line at the end of the file. A write that comes up
// short (a full disk) is taken back by cutting the file to where the line
// began: appenders write under the lock byte, so nothing was appended
// after it (when the lock could not be taken the cut is still what is
// wanted on a disk that filled).
Status appendOnce(HANDLE h, std::string_view data, const std::string& path) {
  size_t limit = data.size();
  std::function<void()> between;
  if (shortAppend != nullptr) {
    const std::unique_ptr<ShortAppend> cut(std::exchange(shortAppend, nullptr));
    limit = std::min(limit, cut->bytes);
    between = std::move(cut->between);
  }
  DWORD written = 0;
  BOOL ok = TRUE;
  if (limit > 0) ok = ::WriteFile(h, data.data(), static_cast<DWORD>(std::min<size_t>(limit, 1u << 30)), &written, nullptr);
  const DWORD err = ok ? 0 : ::GetLastError();
  if (between) between();
  if (ok && written == data.size()) return {};
  if (written > 0) {
    LARGE_INTEGER size;
    if (::GetFileSizeEx(h, &size) && size.QuadPart >= static_cast<LONGLONG>(written)) {
      Handle cut(::CreateFileW(base::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      FILE_END_OF_FILE_INFO eof{};
      eof.EndOfFile.QuadPart = size.QuadPart - static_cast<LONGLONG>(written);
      if (cut) ::SetFileInformationByHandle(cut.get(), FileEndOfFileInfo, &eof, sizeof eof);
    }
  }
  if (!ok && err != ERROR_DISK_FULL && err != ERROR_HANDLE_DISK_FULL) return fail(win::winError("write " + path, err));
  return fail(Error::fromErrno("write " + path, ENOSPC));
}

}  // namespace

void setShortAppendForTesting(std::optional<size_t> bytes, std::function<void()> between) {
  delete std::exchange(shortAppend, nullptr);
  if (bytes) shortAppend = new ShortAppend{*bytes, std::move(between)};
}

namespace {

// Removes a temporary file, read-only or not.
void removeTemporary(const std::wstring& wideTmp) {
  ::SetFileAttributesW(wideTmp.c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(wideTmp.c_str());
}

// Writes data whole to a new file of its own beside path (path, then
// suffix, our process id and a count) and returns that name; nothing is
// left behind when it fails. Errors name path, as a plain write would.
Result<std::wstring> writeBeside(const std::string& path, std::string_view suffix, std::string_view data,
                                 unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  std::wstring wideTmp = base::widen(path + std::string(suffix) + std::to_string(::GetCurrentProcessId()) + "-" +
                                     std::to_string(++counter));
  const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  Handle h(::CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attrs, nullptr));
  if (!h) return fail(win::lastError("open " + path));
  Status st = writeAll(h.get(), data, path);
  if (!::CloseHandle(h.release()) && st) st = fail(win::lastError("close " + path));
  if (!st) {
    removeTemporary(wideTmp);
    return fail(st.error());
  }
  return wideTmp;
}

}  // namespace

Result<bool> createFile(const std::string& path, std::string_view data, unsigned mode) {
  // Written whole under a name of its own, then moved into place without
  // replacing: the move fails when the name is taken.
  auto wideTmp = writeBeside(path, ".new-", data, mode);
  if (!wideTmp) return fail(wideTmp.error());
  if (::MoveFileExW(wideTmp->c_str(), base::widen(path).c_str(), 0)) return true;
  const DWORD code = ::GetLastError();
  removeTemporary(*wideTmp);
  if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) return fail(win::winError("open " + path, code));
  return false;
}

Result<bool> openToOthers(const std::string& path) {
  // No permission bits: the profile's access rules hold for what is in it.
  if (!FileAttributes(base::widen(path)).exists()) return fail(win::lastError("stat " + path));
  return false;
}

// Files under the profile carry the profile's access rules, which keep
// other users out; there are no permission bits to check or tighten.
Status checkOwnFile(std::string_view, const std::string&) { return {}; }

Result<std::vector<OpenEntry>> openEntries(const std::string&, bool) { return std::vector<OpenEntry>{}; }

Status makePrivate(const OpenEntry&) { return {}; }

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  auto wideTmp = writeBeside(path, ".tmp-", data, mode);
  if (!wideTmp) return fail(wideTmp.error());
  // A reader that has the old file open without sharing deletion makes the
  // replacement fail for that moment; it is tried again briefly.
  const std::wstring widePath = base::widen(path);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wideTmp->c_str(), widePath.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attempt == 50) {
      removeTemporary(*wideTmp);
      return fail(win::winError("open " + path, code));
    }
    ::Sleep(10);
  }
}

Status appendFile(const std::string& path, std::string_view data, unsigned mode) {
  // Append access alone (no plain write access): the system puts every
  // write at the end of the file, also among several processes.
  const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Read access too, which byte-range locks require.
  Handle h(::CreateFileW(base::widen(path).c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attrs, nullptr));
  if (!h) return fail(win::lastError("open " + path));
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return fail(notRegularFile(path));
  // Appenders also take turns on a lock byte far beyond any real data
  // (readers never touch it, so they are never blocked): Wine, unlike
  // Windows, can interleave two appends that race for the end of the file.
  OVERLAPPED lockAt{};
  lockAt.OffsetHigh = 0x80000000u;
  const bool locked = ::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt) != 0;
  auto st = appendOnce(h.get(), data, path);
  if (locked) ::UnlockFileEx(h.get(), 0, 1, 0, &lockAt);
  if (!st) return st;
  if (!::CloseHandle(h.release())) return fail(win::lastError("close " + path));
  return {};
}

Status mkdirAll(const std::string& path, unsigned mode) {
  (void)mode;  // no permission bits; new directories inherit their parent's access rules
  if (statKind(path) == FileKind::kDirectory) return {};
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && cleanPath(parent) != cleanPath(path)) {
    if (auto st = mkdirAll(parent, mode); !st) return st;
  }
  if (!::CreateDirectoryW(base::widen(path).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ALREADY_EXISTS && statKind(path) == FileKind::kDirectory) return {};
    return fail(win::winError("mkdir " + path, err));
  }
  return {};
}

Status removeAll(const std::string& path) {
  if (path.empty()) return {};
  const std::wstring wide = base::widen(path);
  FileAttributes attrs(wide);
  if (!attrs.exists()) return {};
  if (attrs.directory() && !attrs.reparsePoint()) {
    auto entries = listDir(path);
    if (!entries) return fail(entries.error());
    for (const DirEntry& e : *entries) {
      if (auto st = removeAll(path + "\\" + e.name); !st) return st;
    }
  }
  if ((attrs.get() & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide.c_str(), attrs.get() & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const BOOL ok = attrs.directory() ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!ok) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fail(win::winError("remove " + path, err));
  }
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(base::widen(from).c_str(), base::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win::lastError("rename " + from + " " + to));
  }
  return {};
}

Result<int64_t> modTimeNanos(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(base::widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(win::lastError("stat " + path));
  }
  return win::fileTimeToUnixNanos(data.ftLastWriteTime);
}

Result<FileStamp> fileStamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(base::widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(win::lastError("stat " + path));
  }
  return FileStamp{.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                   .modNanos = win::fileTimeToUnixNanos(data.ftLastWriteTime)};
}

Result<std::string> makeTempDir(std::string_view prefix) {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return fail(win::lastError("GetTempPath"));
  const std::string base = cleanPath(base::narrow(std::wstring_view(buf, n)));
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (auto st = secureRandom(r, sizeof r); !st) return fail(st.error());
    std::string name(prefix);
    for (unsigned char b : r) name += fmt::format("{:02x}", b);
    const std::string dir = joinPath({base, name});
    if (::CreateDirectoryW(base::widen(dir).c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(win::lastError("mkdir " + dir));
  }
  return base::failf("mkdir {}: no unused name found", joinPath({base, std::string(prefix) + "*"}));
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW data;
  const std::wstring pattern = base::widen(path + "\\*");
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND && statKind(path) == FileKind::kDirectory) return out;
    return fail(win::winError("open " + path, err == ERROR_DIRECTORY ? ERROR_DIRECTORY : err));
  }
  do {
    const std::string name = base::narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    FileKind kind;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      kind = statKind(path + "\\" + name);
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = FileKind::kDirectory;
    } else {
      kind = FileKind::kFile;
    }
    out.push_back({name, kind});
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return fail(win::winError("readdir " + path, err));
  return out;
}

// ---- this process's environment ----

namespace {

// The C runtime keeps copies of the environment (for getenv) beside the
// system's block (for GetEnvironmentVariable and children): both change.
Status putEnv(const std::string& name, const std::wstring* value) {
  if (name.empty() || name.find('=') != std::string::npos) return base::failf("setenv {}: invalid name", name);
  const std::wstring wname = base::widen(name);
  if (!::SetEnvironmentVariableW(wname.c_str(), value != nullptr ? value->c_str() : nullptr)) {
    const DWORD err = ::GetLastError();
    if (value != nullptr || err != ERROR_ENVVAR_NOT_FOUND) return fail(win::winError("setenv " + name, err));
  }
  // "NAME=" removes the entry from the runtime's copies.
  const std::wstring entry = wname + L"=" + (value != nullptr ? *value : std::wstring());
  if (_wputenv(entry.c_str()) != 0) return fail(Error::fromErrno("setenv " + name, errno));
  return {};
}

}  // namespace

Status setEnv(const std::string& name, const std::string& value) {
  const std::wstring wide = base::widen(value);
  return putEnv(name, &wide);
}

Status unsetEnv(const std::string& name) { return putEnv(name, nullptr); }

}  // namespace plr::platform
