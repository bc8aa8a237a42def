// Windows: children through CreateProcessW with exactly three inherited
// handles, our ends of their pipes as overlapped named pipes (so a blocked
// read can be interrupted), a job object per child so that termination
// covers the child's own children, and liveness by opening the process.
#include "platform/win_util.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <optional>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows_args.h"

namespace plr::platform {

using base::Error;
using base::fail;
using win::Handle;

namespace {

// The exit code given to a child we terminate; with kill() asked first it
// reads as "signal: killed". Below 256, since Wine keeps exit codes modulo
// 256. The shells' code for a SIGKILL.
constexpr DWORD kKilledExitCode = 137;
constexpr int kSigKill = 9;

// Handles are made inheritable only for the moment of one CreateProcessW,
// under this lock, so a child started concurrently never picks up another
// child's pipe ends (the handle list of the start-up information says the
// same to systems that honour it).
std::mutex gLaunchMu;

Error startError(int errnum) {
  Error e = Error::fromErrno("", errnum);
  e.withTag(kStartFailedTag);
  return e;
}

Error startErrorWin(DWORD code) {
  Error e = win::winError("", code);
  e.withTag(kStartFailedTag);
  return e;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string envName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string() : upperAscii(entry.substr(0, eq));
}

// The environment block: "NAME=value\0...\0\0" in UTF-16.
Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  bool haveSystemRoot = false;
  for (const std::string& e : env) {
    if (e.find('\0') != std::string::npos) return fail(startError(EINVAL));
    // Entries without a name have no place in a Windows environment.
    if (e.find('=') == std::string::npos || e[0] == '=') continue;
    if (envName(e) == "SYSTEMROOT") haveSystemRoot = true;
    block += base::widen(e);
    block += L'\0';
  }
  if (!haveSystemRoot) {
    if (std::string root = base::rawEnv(L"SYSTEMROOT"); !root.empty()) {
      block += base::widen("SYSTEMROOT=" + root);
      block += L'\0';
    }
  }
  block += L'\0';
  if (block.size() == 1) block += L'\0';
  return block;
}

// An inheritable duplicate of h, closed with the returned owner.
Result<Handle> inheritable(HANDLE h) {
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return fail(win::lastError("DuplicateHandle"));
  }
  return Handle(dup);
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A pipe whose reading end is ours: a named pipe instance that only this
// process can have made (first instance, one instance), opened for
// overlapped reads; the writing end is a plain handle for the child.
struct InboundPipe {
  Handle ours;
  Handle theirs;
};

Result<InboundPipe> makeInboundPipe() {
  static std::atomic<uint64_t> counter{0};
  unsigned char r[8];
  if (auto st = secureRandom(r, sizeof r); !st) return fail(st.error());
  uint64_t salt = 0;
  std::memcpy(&salt, r, sizeof salt);
  const std::wstring name =
      base::widen(fmt::format("\\\\.\\pipe\\plr-{}-{}-{:016x}", ::GetCurrentProcessId(), counter.fetch_add(1), salt));
  InboundPipe p;
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  p.ours = Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     mode, 1, 65536, 65536, 0, nullptr));
  if (!p.ours && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // Older systems know no PIPE_REJECT_REMOTE_CLIENTS.
    mode &= ~static_cast<DWORD>(PIPE_REJECT_REMOTE_CLIENTS);
    p.ours = Handle(::CreateNamedPipeW(name.c_str(),
                                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE, mode,
                                       1, 65536, 65536, 0, nullptr));
  }
  if (!p.ours) return fail(win::lastError("pipe"));
  p.theirs = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return fail(win::lastError("pipe"));
  return p;
}

struct OutboundPipe {
  Handle ours;    // writing end
  Handle theirs;  // reading end, the child's standard input
};

Result<OutboundPipe> makeOutboundPipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return fail(win::lastError("pipe"));
  return OutboundPipe{Handle(w), Handle(r)};
}

Handle newEvent(bool manualReset) { return Handle(::CreateEventW(nullptr, manualReset, FALSE, nullptr)); }

// The name of the job a detached child runs in: its id and its creation
// time together, so a later invocation finds that job again from the id
// alone while a reused id never leads to an old job.
Result<std::wstring> detachedJobName(HANDLE process, DWORD pid) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return fail(win::lastError("GetProcessTimes"));
  const uint64_t stamp = (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return base::widen(fmt::format("Local\\plr-process-{}-{}", pid, stamp));
}

Handle newJob(const wchar_t* name, DWORD limitFlags) {
  Handle job(::CreateJobObjectW(nullptr, name));
  if (!job) return job;
  if (name != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) return Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = limitFlags;
  if (limitFlags != 0 &&
      !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return Handle();
  }
  return job;
}

Result<Handle> openProcess(int pid, DWORD access, std::string_view what) {
  Handle h(::OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
  if (!h) {
    const DWORD err = ::GetLastError();
    // An id that names no process is an invalid parameter to the system.
    if (err == ERROR_INVALID_PARAMETER) return fail(Error::fromErrno(what, ESRCH));
    return fail(win::winError(what, err));
  }
  return h;
}

bool stillActive(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) {
    // A process may exit with the very code that means "still active";
    // the wait below tells.
    if (code != STILL_ACTIVE) return false;
  }
  return ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
}

}  // namespace

// ---- shared with console_windows.cc ----

namespace win {

Handle openNullDevice() {
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

Result<PROCESS_INFORMATION> launch(const ProcessSpec& proc, const LaunchOptions& options) {
  if (proc.path.empty()) return fail(startError(ENOENT));
  if (proc.path.find('\0') != std::string::npos) return fail(startError(EINVAL));
  if (isBatchFile(proc.path)) {
    if (auto st = checkBatchArgs(proc.args); !st) {
      Error e = st.error();
      e.withTag(kStartFailedTag);
      return fail(e);
    }
  }
  auto line = windowsCommandLine(proc.path, proc.args);
  if (!line) {
    Error e = line.error();
    e.withTag(kStartFailedTag);
    return fail(e);
  }
  std::wstring cmdline = base::widen(*line);
  const std::wstring app = base::widen(proc.path);
  // Without an environment of its own the child would inherit ours whole,
  // the withheld variables included: it gets childEnviron() instead.
  auto envBlock = environmentBlock(proc.env ? *proc.env : childEnviron());
  if (!envBlock) return fail(envBlock.error());
  std::wstring dir;
  if (!proc.dir.empty()) {
    if (statKind(proc.dir) != FileKind::kDirectory) return fail(startError(ENOENT));
    dir = base::widen(proc.dir);
  }

  std::lock_guard lock(gLaunchMu);
  std::vector<Handle> owned;
  std::vector<HANDLE> list;
  HANDLE std3[3] = {options.stdIn, options.stdOut, options.stdErr};
  HANDLE passed[3] = {};
  for (int i = 0; i < 3; ++i) {
    // The same handle for two streams is passed once.
    for (int j = 0; j < i; ++j) {
      if (std3[j] == std3[i]) passed[i] = passed[j];
    }
    if (passed[i] != nullptr) continue;
    auto dup = inheritable(std3[i]);
    if (!dup) return fail(dup.error());
    passed[i] = dup->get();
    list.push_back(dup->get());
    owned.push_back(std::move(*dup));
  }
  AttributeList attrs(list);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = passed[0];
  si.StartupInfo.hStdOutput = passed[1];
  si.StartupInfo.hStdError = passed[2];
  si.lpAttributeList = attrs.get();
  DWORD flags = options.flags | CREATE_UNICODE_ENVIRONMENT;
  if (attrs.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  void* env = envBlock->data();
  BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env,
                             dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  if (!ok && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Our own job does not let children leave it; start inside it then.
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env,
                          dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  }
  if (!ok) return fail(startErrorWin(::GetLastError()));
  return pi;
}

}  // namespace win

// ---- environment ----

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    // "=C:=C:\dir" entries are the shell's per-drive directories, not
    // variables.
    if (entry[0] != L'=') env.push_back(base::narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::vector<std::string> mergeEnviron(std::vector<std::string> env, const std::vector<std::string>& extra) {
  env.insert(env.end(), extra.begin(), extra.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const size_t eq = it->find('=');
    if (eq != std::string::npos && !seen.insert(upperAscii(std::string_view(*it).substr(0, eq))).second) continue;
    out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::vector<std::string> childEnviron(const std::vector<std::string>& extra) {
  std::vector<std::string> env = currentEnviron();
  std::erase_if(env, [](const std::string& entry) {
    // Names without regard to case: the list holds them in capitals.
    const std::string name = envName(entry);
    return std::ranges::find(base::kWithheldFromChildren, std::string_view(name)) !=
           base::kWithheldFromChildren.end();
  });
  return mergeEnviron(std::move(env), extra);
}

// ---- exit status ----

std::string ExitStatus::describe() const {
  if (signal == kSigKill) return "signal: killed";
  if (signal > 0) return fmt::format("signal: {}", signal);
  // Windows exit codes are unsigned 32-bit values (0xC0000005 and such).
  return fmt::format("exit status {}", static_cast<uint32_t>(code));
}

// ---- pipe ends ----

ReadPipe::~ReadPipe() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
  if (event_ != nullptr) ::CloseHandle(event_);
  if (wake_ != nullptr) ::CloseHandle(wake_);
}

Result<size_t> ReadPipe::read(char* buf, size_t len) {
  if (handle_ == nullptr) return 0;
  if (::WaitForSingleObject(wake_, 0) == WAIT_OBJECT_0) return 0;
  OVERLAPPED ov{};
  ov.hEvent = event_;
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  if (::ReadFile(handle_, buf, want, &n, &ov)) return n;
  DWORD err = ::GetLastError();
  // The writer has closed its end: the end of the stream.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) return 0;
  if (err != ERROR_IO_PENDING) return fail(win::winError("read", err));
  HANDLE waits[2] = {event_, wake_};
  const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (which == WAIT_OBJECT_0 + 1) {
    ::CancelIoEx(handle_, &ov);
    ::GetOverlappedResult(handle_, &ov, &n, TRUE);
    return 0;
  }
  if (!::GetOverlappedResult(handle_, &ov, &n, TRUE)) {
    err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) return 0;
    if (err == ERROR_OPERATION_ABORTED) return 0;
    return fail(win::winError("read", err));
  }
  return n;
}

void ReadPipe::interrupt() {
  if (wake_ != nullptr) ::SetEvent(wake_);
}

WritePipe::~WritePipe() { close(); }

Status WritePipe::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (handle_ == nullptr) return fail("write: file already closed");
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handle_, data.data(), chunk, &n, nullptr)) return fail(win::lastError("write"));
    data.remove_prefix(n);
  }
  return {};
}

void WritePipe::close() {
  std::lock_guard lock(mu_);
  if (handle_ != nullptr) ::CloseHandle(handle_);
  handle_ = nullptr;
}

// ---- children with pipes ----

Result<std::unique_ptr<Child>> Child::start(const ProcessSpec& proc) {
  auto in = makeOutboundPipe();
  if (!in) return fail(in.error());
  auto out = makeInboundPipe();
  if (!out) return fail(out.error());
  auto err = makeInboundPipe();
  if (!err) return fail(err.error());
  Handle outEvent = newEvent(true), outWake = newEvent(true);
  Handle errEvent = newEvent(true), errWake = newEvent(true);
  if (!outEvent || !outWake || !errEvent || !errWake) return fail(win::lastError("CreateEvent"));

  // The child's own children join its job, and the job ends with our last
  // handle to it, so neither outlives a child we drop. A child may still
  // leave the job on purpose, as a detached start of its own does.
  Handle job = newJob(nullptr, JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK);
  win::LaunchOptions options;
  options.stdIn = in->theirs.get();
  options.stdOut = out->theirs.get();
  options.stdErr = err->theirs.get();
  // A console program gets a console of its own that nobody sees, instead
  // of a window popping up or sharing ours.
  options.flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
  auto pi = win::launch(proc, options);
  if (!pi) return fail(pi.error());
  Handle process(pi->hProcess), thread(pi->hThread);
  // Joined before it runs a single instruction, so no grandchild escapes.
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());

  std::unique_ptr<Child> child(new Child());
  child->pid_ = static_cast<int>(pi->dwProcessId);
  child->process_ = process.release();
  child->job_ = job.release();
  child->in_.handle_ = in->ours.release();
  child->out_.handle_ = out->ours.release();
  child->out_.event_ = outEvent.release();
  child->out_.wake_ = outWake.release();
  child->err_.handle_ = err->ours.release();
  child->err_.event_ = errEvent.release();
  child->err_.wake_ = errWake.release();
  track(child.get());
  return child;
}

Child::~Child() {
  untrack(this);
  kill();
  [[maybe_unused]] auto st = wait();
  if (process_ != nullptr) ::CloseHandle(process_);
  // Closing the job ends whatever of the child's tree is still in it.
  if (job_ != nullptr) ::CloseHandle(job_);
}

void Child::kill() {
  std::lock_guard lock(mu_);
  if (reaped_ || process_ == nullptr) return;
  killed_ = true;
  if (job_ == nullptr || !::TerminateJobObject(job_, kKilledExitCode)) ::TerminateProcess(process_, kKilledExitCode);
}

Result<ExitStatus> Child::wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Our handle keeps the id from being reused until the destructor, so
  // waiting needs no care about a racing kill().
  if (::WaitForSingleObject(process_, INFINITE) != WAIT_OBJECT_0) {
    const Error e = win::lastError("wait");
    std::lock_guard lock(mu_);
    reaped_ = true;
    return fail(e);
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  reaped_ = true;
  if (killed_ && code == kKilledExitCode) {
    status_ = ExitStatus{.code = -1, .signal = kSigKill};
  } else {
    status_ = ExitStatus{.code = static_cast<int>(code), .signal = 0};
  }
  return status_;
}

// ---- children attached to our console ----

namespace {

HANDLE stdHandleOr(DWORD which, HANDLE fallback) {
  HANDLE h = ::GetStdHandle(which);
  return h == nullptr || h == INVALID_HANDLE_VALUE ? fallback : h;
}

// While a child shares our console, Ctrl+C and Ctrl+Break reach both of us;
// they are the child's to act on, and we keep waiting for it. A handler,
// unlike ignoring the events, is not inherited by the child.
BOOL WINAPI ignoreConsoleBreak(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

Result<ExitStatus> runAttached(const ProcessSpec& proc) {
  Handle null = win::openNullDevice();
  win::LaunchOptions options;
  options.stdIn = stdHandleOr(STD_INPUT_HANDLE, null.get());
  options.stdOut = stdHandleOr(STD_OUTPUT_HANDLE, null.get());
  options.stdErr = stdHandleOr(STD_ERROR_HANDLE, null.get());
  ::SetConsoleCtrlHandler(ignoreConsoleBreak, TRUE);
  auto pi = win::launch(proc, options);
  Result<ExitStatus> result = ExitStatus{};
  if (!pi) {
    result = fail(pi.error());
  } else {
    Handle process(pi->hProcess), thread(pi->hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result = ExitStatus{.code = static_cast<int>(code), .signal = 0};
  }
  ::SetConsoleCtrlHandler(ignoreConsoleBreak, FALSE);
  return result;
}

// ---- detached children ----

OutputFile::~OutputFile() {
  if (handle_ != nullptr) ::CloseHandle(handle_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<OutputFile> openAppendFile(const std::string& path, unsigned mode) {
  const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Append access only: every write of every process lands at the end.
  HANDLE h = ::CreateFileW(base::widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::lastError("open " + path));
  OutputFile f;
  f.handle_ = h;
  return f;
}

Result<int> startDetached(const ProcessSpec& proc, const OutputFile* output) {
  Handle null = win::openNullDevice();
  if (!null) return fail(win::lastError("open NUL"));
  HANDLE out = output != nullptr && output->handle_ != nullptr ? static_cast<HANDLE>(output->handle_) : null.get();
  win::LaunchOptions options;
  options.stdIn = null.get();
  options.stdOut = out;
  options.stdErr = out;
  // No console window, not in our console's Ctrl+C group, and out of our
  // own job where that allows it, so the child outlives us whatever
  // started us.
  options.flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | CREATE_SUSPENDED;
  if (!proc.dir.empty() && statKind(proc.dir) != FileKind::kDirectory) {
    Error e = Error::fromErrno("chdir " + proc.dir, ENOENT);
    e.withTag(kStartFailedTag);
    return fail(e);
  }
  auto pi = win::launch(proc, options);
  if (!pi) return fail(pi.error());
  Handle process(pi->hProcess), thread(pi->hThread);
  // The job keeps the child's own children together for terminateProcess;
  // it lives on after our handle is closed, for as long as its processes do.
  if (auto name = detachedJobName(process.get(), pi->dwProcessId); name) {
    Handle job = newJob(name->c_str(), JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    if (job) ::AssignProcessToJobObject(job.get(), process.get());
  }
  ::ResumeThread(thread.get());
  return static_cast<int>(pi->dwProcessId);
}

// ---- processes known by id ----

bool processRunning(int pid) {
  if (pid < 1) return false;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // One we may not open counts as not alive.
  if (!h) return false;
  return stillActive(h.get());
}

Status terminateProcess(int pid) {
  const std::string what = fmt::format("kill {}", pid);
  if (pid < 2) return base::failf("{}: invalid process id", what);
  auto process = openProcess(pid, PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, what);
  if (!process) return fail(process.error());
  // An ended process whose object something still holds is no process to
  // terminate any more.
  if (!stillActive(process->get())) return fail(Error::fromErrno(what, ESRCH));
  // The job's name holds the id and the creation time, so the job found is
  // the one made for this very process (IsProcessInJob cannot be asked:
  // Wine answers it wrongly).
  if (auto name = detachedJobName(process->get(), static_cast<DWORD>(pid)); name) {
    Handle job(::OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, name->c_str()));
    if (job && ::TerminateJobObject(job.get(), kKilledExitCode)) return {};
  }
  if (!::TerminateProcess(process->get(), kKilledExitCode)) {
    const DWORD err = ::GetLastError();
    // Terminating a process that has just ended is no failure.
    if (err == ERROR_ACCESS_DENIED && !stillActive(process->get())) return {};
    return fail(win::winError(what, err));
  }
  return {};
}

Result<int64_t> processStartTime(int pid) {
  const std::string what = fmt::format("process {}", pid);
  if (pid < 1) return base::failf("{}: invalid process id", what);
  auto process = openProcess(pid, PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, what);
  if (!process) return fail(process.error());
  if (!stillActive(process->get())) return fail(Error::fromErrno(what, ESRCH));
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process->get(), &created, &exited, &kernel, &user)) return fail(win::lastError(what));
  return win::fileTimeToUnixNanos(created);
}

namespace {

// NtQueryInformationProcess with ProcessCommandLineInformation: the command
// line of another process without reading its memory.
using NtQueryInformationProcessFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
constexpr ULONG kProcessCommandLineInformation = 60;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

struct UnicodeString {
  USHORT length;
  USHORT maximumLength;
  wchar_t* buffer;
};

}  // namespace

namespace {

// The command line from the process's own memory: its environment block
// (PEB) points to its parameters, which hold the line. For systems without
// ProcessCommandLineInformation (Wine).
Result<std::wstring> commandLineFromMemory(HANDLE process, NtQueryInformationProcessFn query) {
  struct BasicInformation {
    LONG exitStatus;
    void* pebBaseAddress;
    ULONG_PTR affinityMask;
    LONG basePriority;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR inheritedFromUniqueProcessId;
  } info{};
  ULONG got = 0;
  if (query(process, 0 /* ProcessBasicInformation */, &info, sizeof info, &got) < 0) {
    return base::fail("basic information not available");
  }
  // Offsets of the 64-bit layouts: PEB.ProcessParameters and
  // RTL_USER_PROCESS_PARAMETERS.CommandLine.
  constexpr size_t kParametersOffset = 0x20;
  constexpr size_t kCommandLineOffset = 0x70;
  auto read = [&](const void* at, void* into, size_t size) {
    SIZE_T n = 0;
    return ::ReadProcessMemory(process, at, into, size, &n) && n == size;
  };
  const char* params = nullptr;
  UnicodeString us{};
  if (!read(static_cast<const char*>(info.pebBaseAddress) + kParametersOffset, &params, sizeof params) ||
      !read(params + kCommandLineOffset, &us, sizeof us)) {
    return fail(win::lastError("read process memory"));
  }
  std::wstring line(us.length / sizeof(wchar_t), L'\0');
  if (!line.empty() && !read(us.buffer, line.data(), us.length)) return fail(win::lastError("read process memory"));
  return line;
}

}  // namespace

Result<std::vector<std::string>> processCommandLine(int pid) {
  const std::string what = fmt::format("process {}", pid);
  if (pid < 1) return base::failf("{}: invalid process id", what);
  auto process = openProcess(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, what);
  if (!process) return fail(process.error());
  if (!stillActive(process->get())) return fail(Error::fromErrno(what, ESRCH));
  static const auto query = reinterpret_cast<NtQueryInformationProcessFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return base::failf("{}: command line not available", what);
  std::vector<unsigned char> buf(4096);
  while (true) {
    ULONG need = 0;
    const LONG st = query(process->get(), kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()),
                          &need);
    if (st == kStatusInfoLengthMismatch && need > buf.size()) {
      buf.resize(need);
      continue;
    }
    if (st < 0) {
      auto line = commandLineFromMemory(process->get(), query);
      if (!line) return fail(line.error().wrap(what));
      return splitWindowsCommandLine(base::narrow(*line));
    }
    break;
  }
  UnicodeString us;
  std::memcpy(&us, buf.data(), sizeof us);
  const std::wstring_view line(us.buffer, us.length / sizeof(wchar_t));
  return splitWindowsCommandLine(base::narrow(line));
}

}  // namespace plr::platform
