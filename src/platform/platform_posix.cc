#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "base/env.h"
#include "base/strings.h"
#include "platform/clean_path.h"
#include "platform/platform.h"
#include "platform/posix_files.h"

namespace plr::platform {

using base::Error;
using base::fail;

std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

std::string profileDir() {
  std::string home = base::envValue("HOME");
  if (!home.empty()) return home;
  // The password database, read directly: the executable is linked
  // statically, where the C library's lookup would need its shared modules.
  auto passwd = readFile("/etc/passwd");
  if (!passwd) return {};
  const std::string uid = std::to_string(getuid());
  for (const std::string& line : base::splitString(*passwd, '\n')) {
    // name:password:uid:gid:gecos:dir:shell
    const std::vector<std::string> f = base::splitString(line, ':');
    if (f.size() >= 7 && f[2] == uid) return f[5];
  }
  return {};
}

namespace {

Result<std::string> readExecutableLink() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::fromErrno("readlink /proc/self/exe", errno));
  std::string path(buf, static_cast<size_t>(n));
  // Once the file has been replaced or removed the system appends this to
  // the name; the path itself is what the program was started from. A file
  // really named so is still the running image: the same device and inode.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    struct stat running, named;
    const bool same = stat("/proc/self/exe", &running) == 0 && stat(path.c_str(), &named) == 0 &&
                      running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!same) path.resize(path.size() - kDeleted.size());
  }
  return path;
}

}  // namespace

Result<std::string> executablePath() {
  // Read once: a session that outlives an update must still name the
  // installed path, not the replaced file (main asks at start-up).
  static const Result<std::string> path = readExecutableLink();
  return path;
}

Result<std::string> currentDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return fail(Error::fromErrno("getwd", errno));
  return std::string(buf);
}

std::string_view osName() { return "linux"; }

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string_view exeSuffix() { return ""; }

bool isAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  return cleanElements(path, path[0] == '/', '/', [](char c) { return c == '/'; });
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return {};
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (isAbsPath(path)) return cleanPath(path);
  auto cwd = currentDir();
  if (!cwd) return fail(cwd.error());
  return cleanPath(*cwd + "/" + std::string(path));
}

Result<std::string> realPath(std::string_view path) {
  char buf[PATH_MAX];
  const std::string p(path);
  if (::realpath(p.c_str(), buf) == nullptr) return fail(Error::fromErrno("realpath " + p, errno));
  return std::string(buf);
}

static bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string lookPath(std::string_view name) {
  std::string n(name);
  if (n.size() > 4 && n.ends_with(".exe")) n.resize(n.size() - 4);
  if (n.empty()) return {};
  if (n.find('/') != std::string::npos) return isExecutableFile(n) ? n : std::string();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (const std::string& dir : base::splitString(path, ':')) {
    // An empty element would mean the working directory; a command is never
    // picked up from there implicitly.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + n;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

bool isBareName(std::string_view name) { return name.find('/') == std::string_view::npos; }

std::string startPath(std::string_view name) {
  if (isBareName(name)) return lookPath(name);
  return std::string(name);
}

int64_t nowUnixNanos() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Status secureRandom(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("getrandom", errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

FileKind statKind(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISREG(st.st_mode)) return FileKind::kFile;
  return FileKind::kOther;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes now and reports the close error, which can carry a late write
  // failure on some file systems.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status setCreatedMode(int fd, unsigned mode, const std::string& path) {
  if (::fchmod(fd, mode) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  return {};
}

Result<int> openCreating(const std::string& path, int flags, unsigned mode,
                         const std::function<Result<int>(int flags)>& open) {
  // Twice at most: a file another process made between our two opens is
  // opened as it is; a name that neither opens nor can be made (a link to
  // nowhere) ends with the first open's error.
  Result<int> first = fail(Error("open " + path));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = open(flags);
    if (existing || existing.error().sysErrno() != ENOENT) return existing;
    if (attempt == 0) first = existing;
    auto created = open(flags | O_CREAT | O_EXCL);
    if (!created && created.error().sysErrno() == EEXIST) continue;
    if (!created) return created;
    if (auto st = setCreatedMode(*created, mode, path); !st) {
      ::close(*created);
      return fail(st.error());
    }
    return created;
  }
  return first;
}

namespace {

// Opens path for reading without ever blocking: a FIFO or a device would
// block the open or every read, so anything but a regular file is refused.
Result<int> openRegular(const std::string& path, int flags, unsigned mode = 0) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    // A FIFO without a reader refuses a writer with ENXIO.
    if (err == ENXIO || err == EWOULDBLOCK) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(notRegularFile(path));
    }
    return fail(Error::fromErrno("open " + path, err));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("stat " + path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(notRegularFile(path));
  }
  // Regular files never block; later reads and writes wait as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Error notRegularFile(const std::string& path) { return Error(path + " is not a regular file"); }

Result<std::string> readFile(const std::string& path) {
  auto opened = openRegular(path, O_RDONLY);
  if (!opened) return fail(opened.error());
  Fd fd(*opened);
  struct stat st;
  std::string out;
  if (fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<InputFile> InputFile::open(const std::string& path) {
  auto fd = openRegular(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  return InputFile(*fd, path);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::read(char* buf, size_t len) {
  while (true) {
    const ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::fromErrno("read " + path_, errno));
  }
}

Result<uint64_t> InputFile::size() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return fail(Error::fromErrno("stat " + path_, errno));
  return static_cast<uint64_t>(st.st_size);
}

Status InputFile::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(Error::fromErrno("seek " + path_, errno));
  return {};
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  // Created exclusively, so that it is known whether the mode is ours to set.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() >= 0) {
    if (auto st = setCreatedMode(fd.get(), mode, path); !st) return st;
  } else if (errno == EEXIST) {
    fd = Fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  }
  if (fd.get() < 0) return fail(Error::fromErrno("open " + path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (fd.close() != 0) return fail(Error::fromErrno("close " + path, errno));
  return {};
}

Status writeNewFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::fromErrno("open " + path, errno));
  Status st = setCreatedMode(fd.get(), mode, path);
  if (st) st = writeAll(fd.get(), data, path);
  if (st && fd.close() != 0) st = fail(Error::fromErrno("close " + path, errno));
  if (!st) ::unlink(path.c_str());
  return st;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + path, errno));
  return {};
}

namespace {

struct ShortAppend {
  size_t bytes;
  std::function<void()> between;
};
thread_local std::optional<ShortAppend> shortAppend;

// One write call; the seam may cut it short as a full disk would.
ssize_t appendWrite(int fd, std::string_view data) {
  if (shortAppend) {
    ShortAppend cut = std::move(*shortAppend);
    shortAppend.reset();
    const ssize_t n = ::write(fd, data.data(), std::min(cut.bytes, data.size()));
    if (cut.between) cut.between();
    if (n >= 0 && static_cast<size_t>(n) == data.size()) return n;
    if (n == 0) errno = ENOSPC;
    return n;
  }
  return ::write(fd, data.data(), data.size());
}

// Appenders hold a shared lock on one byte far beyond any real data while
// they write; taking back a short write takes it exclusively, which waits
// only for the appends under way. A byte-range lock of the open file
// description: it does not meet the whole-file locks others take on the
// log (see FileLock), and readers never touch it.
constexpr off_t kAppendLockByte = off_t{1} << 62;

bool lockAppendByte(int fd, short type) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kAppendLockByte;
  fl.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Takes back the n bytes a short append left at the end of the file, so the
// log is as it was. With the exclusive lock no append is under way, so a
// file that still ends with our bytes is cut back to where they began. If
// another line has been appended after them, cutting would take it too:
// the bytes are overwritten with spaces instead, which the following line
// then begins with (white space before a JSON object is no fault), so that
// line still decodes. Without the lock only the spaces are safe.
void takeBack(int fd, size_t n, bool locked) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end < 0 || static_cast<size_t>(end) < n) return;
  const off_t start = end - static_cast<off_t>(n);
  // Shared to exclusive is no atomic step: two appenders taking back at
  // once would otherwise wait for each other for ever.
  if (locked) locked = lockAppendByte(fd, F_UNLCK) && lockAppendByte(fd, F_WRLCK);
  struct stat st;
  if (locked && ::fstat(fd, &st) == 0 && st.st_size == end && ::ftruncate(fd, start) == 0) return;
  // pwrite on a descriptor in append mode would append on Linux.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_APPEND);
  const std::string spaces(n, ' ');
  (void)::pwrite(fd, spaces.data(), spaces.size(), start);
}

}  // namespace

void setShortAppendForTesting(std::optional<size_t> bytes, std::function<void()> between) {
  if (bytes) {
    shortAppend = ShortAppend{*bytes, std::move(between)};
  } else {
    shortAppend.reset();
  }
}

namespace {

// Writes data whole to a new file of its own beside path (path, then
// suffix, our process id and a count) and returns that name; nothing is
// left behind when it fails. Errors name path, as a plain write would: the
// temporary name means nothing to the reader.
Result<std::string> writeBeside(const std::string& path, std::string_view suffix, std::string_view data,
                                unsigned mode) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = path + std::string(suffix) + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(Error::fromErrno("open " + path, errno));
  Status st = setCreatedMode(fd.get(), mode, path);
  if (st) st = writeAll(fd.get(), data, path);
  if (st && fd.close() != 0) st = fail(Error::fromErrno("close " + path, errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail(st.error());
  }
  return tmp;
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data, unsigned mode) {
  auto tmp = writeBeside(path, ".tmp-", data, mode);
  if (!tmp) return fail(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return fail(Error::fromErrno("open " + path, err));
  }
  return {};
}

Result<bool> createFile(const std::string& path, std::string_view data, unsigned mode) {
  // Written whole under a name of its own, then linked into place: the
  // link fails when the name is taken, so nobody ever sees a part.
  auto written = writeBeside(path, ".new-", data, mode);
  if (!written) return fail(written.error());
  const std::string& tmp = *written;
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return fail(Error::fromErrno("open " + path, err));
  // A file system without hard links: the name is still taken exclusively,
  // only a reader may meet the file before its data is in.
  Fd direct(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (direct.get() < 0) {
    if (errno == EEXIST) return false;
    return fail(Error::fromErrno("open " + path, errno));
  }
  if (auto st = setCreatedMode(direct.get(), mode, path); !st) return fail(st.error());
  if (auto written = writeAll(direct.get(), data, path); !written) return fail(written.error());
  if (direct.close() != 0) return fail(Error::fromErrno("close " + path, errno));
  return true;
}

Result<bool> openToOthers(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return (st.st_mode & 077) != 0;
}

Status checkOwnFile(std::string_view what, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  const uid_t me = ::geteuid();
  std::string why, fix;
  if (st.st_uid != me && st.st_uid != 0) {
    why = "owned by user " + std::to_string(st.st_uid) + ", neither you nor root";
    fix = "chown " + std::to_string(me) + " " + path;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = (st.st_mode & S_IWOTH) != 0 ? "writable by others" : "writable by group";
    fix = "chmod go-w " + path;
  } else {
    return {};
  }
  Error refused("refusing " + std::string(what) + " " + path + ": " + why + " (" + fix + ")");
  refused.withTag(kNotOwnFileTag);
  return fail(std::move(refused));
}

namespace {

void collectOpen(const std::string& path, const struct stat& st, bool below, std::vector<OpenEntry>& found) {
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) {
    found.push_back(
        {.path = path, .directory = S_ISDIR(st.st_mode), .mode = static_cast<unsigned>(st.st_mode & 07777)});
  }
  if (!below || !S_ISDIR(st.st_mode)) return;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat cst;
    if (::lstat(child.c_str(), &cst) == 0) collectOpen(child, cst, true, found);
  }
}

}  // namespace

Result<std::vector<OpenEntry>> openEntries(const std::string& root, bool below) {
  std::vector<OpenEntry> found;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return found;
    return fail(Error::fromErrno("stat " + root, errno));
  }
  collectOpen(root, st, below, found);
  return found;
}

Status makePrivate(const OpenEntry& entry) {
  const unsigned mode = entry.directory ? kPrivateDirMode : kPrivateFileMode;
  // Not chmod: it would follow a link put where the entry was.
  if (::fchmodat(AT_FDCWD, entry.path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::fromErrno("chmod " + entry.path, errno));
  }
  return {};
}

Status appendFile(const std::string& path, std::string_view data, unsigned mode) {
  // Read access too, which the shared lock needs; a log we may only write
  // to is appended without it.
  // Only a file this append creates gets its mode set: every later append
  // costs the one open it always did.
  auto opened = openCreating(path, O_APPEND, mode, [&path, mode](int flags) {
    auto fd = openRegular(path, flags | O_RDWR, mode);
    if (!fd && fd.error().sysErrno() == EACCES) fd = openRegular(path, flags | O_WRONLY, mode);
    return fd;
  });
  if (!opened) return fail(opened.error());
  Fd fd(*opened);
  // Shared among appenders, so they never wait for each other; only taking
  // back a short write waits for the appends under way (see takeBack).
  const bool locked = lockAppendByte(fd.get(), F_RDLCK);
  // Reserve the space first: on a full disk the append then fails before
  // anything is written. File systems without reservation skip it.
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && !data.empty()) {
    int rc;
    while ((rc = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(data.size()))) != 0 &&
           errno == EINTR) {
    }
    if (rc != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
      return fail(Error::fromErrno("write " + path, errno));
    }
  }
  // One write call for the whole line. Its rest is never written after it:
  // another appender's line may already stand there.
  while (!data.empty()) {
    const ssize_t n = appendWrite(fd.get(), data);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write " + path, errno));
    if (static_cast<size_t>(n) == data.size()) break;
    // A short write: the file system took only part of the line (a full
    // disk despite the reservation, which a concurrent appender may use up).
    if (n > 0) takeBack(fd.get(), static_cast<size_t>(n), locked);
    return fail(Error::fromErrno("write " + path, ENOSPC));
  }
  if (fd.close() != 0) return fail(Error::fromErrno("close " + path, errno));
  return {};
}

Status writeStdout(std::string_view data) { return writeAll(STDOUT_FILENO, data, "/dev/stdout"); }

Status mkdirAll(const std::string& path, unsigned mode) {
  if (statKind(path) == FileKind::kDirectory) return {};
  // Create parents first, from the top.
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = mkdirAll(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) == 0) {
    if (::chmod(path.c_str(), mode) != 0) return fail(Error::fromErrno("chmod " + path, errno));
  } else {
    const int err = errno;
    if (err != EEXIST) return fail(Error::fromErrno("mkdir " + path, err));
    // Something stands there already: say what it is.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(Error::fromErrno("mkdir " + path, err));
    }
    const int statErr = errno;
    if (statErr == ELOOP) return fail(Error("mkdir " + path + ": symbolic link loop"));
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(Error("mkdir " + path + ": symbolic link to a missing target"));
    }
    return fail(Error::fromErrno("mkdir " + path, statErr));
  }
  return {};
}

Status removeAll(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    auto entries = listDir(path);
    if (!entries) return fail(entries.error());
    for (const DirEntry& e : *entries) {
      if (auto sub = removeAll(path + "/" + e.name); !sub) return sub;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove " + path, errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::fromErrno("rename " + from + " " + to, errno));
  return {};
}

Result<int64_t> modTimeNanos(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Result<FileStamp> fileStamp(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
  return FileStamp{.size = static_cast<uint64_t>(st.st_size),
                   .modNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<std::string> makeTempDir(std::string_view prefix) {
  std::string dir = base::envValue("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string tmpl = dir + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(Error::fromErrno("mkdtemp " + tmpl, errno));
  return tmpl;
}

Result<std::vector<DirEntry>> listDir(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return fail(Error::fromErrno("open " + path, errno));
  std::vector<DirEntry> out;
  while (true) {
    errno = 0;
    dirent* e = readdir(dir);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FileKind kind;
    switch (e->d_type) {
      case DT_DIR: kind = FileKind::kDirectory; break;
      case DT_REG: kind = FileKind::kFile; break;
      default: kind = statKind(path + "/" + std::string(name));
    }
    out.push_back({std::string(name), kind});
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) return fail(Error::fromErrno("readdir " + path, err));
  return out;
}

Status setEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(Error::fromErrno("setenv " + name, errno));
  return {};
}

Status unsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return fail(Error::fromErrno("unsetenv " + name, errno));
  return {};
}

}  // namespace plr::platform
