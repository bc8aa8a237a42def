#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <fmt/format.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/posix_files.h"
#include "platform/process.h"

extern char** environ;

namespace plr::platform {

using base::Error;
using base::fail;

namespace {

// A descriptor that is closed when it goes out of scope unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The cause alone, tagged: the caller names the executable.
Error startError(int errnum) {
  Error e = Error::fromErrno("", errnum);
  e.withTag(kStartFailedTag);
  return e;
}

// Moves a close-on-exec descriptor above the standard streams. When this
// program was started with one of 0, 1, 2 closed, a new descriptor can land
// there, and the child's dup2 onto the same number would then keep the
// close-on-exec flag and lose the stream.
Result<int> aboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return fail(Error::fromErrno("fcntl", err));
  return moved;
}

struct PipeFds {
  UniqueFd read, write;
};

Result<PipeFds> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
  PipeFds p;
  auto r = aboveStdio(fds[0]);
  auto w = aboveStdio(fds[1]);
  if (r) p.read.reset(*r);
  if (w) p.write.reset(*w);
  if (!r) return fail(r.error());
  if (!w) return fail(w.error());
  return p;
}

// The argument and environment vectors as exec wants them, built before the
// child is started so the child itself allocates nothing.
class ExecVectors {
 public:
  static Result<ExecVectors> build(const ProcessSpec& proc) {
    ExecVectors v;
    v.strings_.push_back(proc.path);
    for (const std::string& a : proc.args) v.strings_.push_back(a);
    const size_t argc = v.strings_.size();
    if (proc.env) {
      v.strings_.insert(v.strings_.end(), proc.env->begin(), proc.env->end());
    } else {
      for (std::string& e : childEnviron()) v.strings_.push_back(std::move(e));
    }
    for (const std::string& s : v.strings_) {
      if (s.find('\0') != std::string::npos) return fail(startError(EINVAL));
    }
    for (size_t i = 0; i < argc; ++i) v.argv_.push_back(v.strings_[i].data());
    v.argv_.push_back(nullptr);
    for (size_t i = argc; i < v.strings_.size(); ++i) v.envp_.push_back(v.strings_[i].data());
    v.envp_.push_back(nullptr);
    return v;
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> argv_, envp_;
};

// Spawn attributes shared by every child: default signal dispositions and an
// empty signal mask, whatever this program has set for itself.
class SpawnAttr {
 public:
  explicit SpawnAttr(bool ownGroup) {
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }
  // The last action: every descriptor above the standard streams is closed
  // in the child, whether or not it is close-on-exec. Other libraries in
  // this process (the network library's sockets, for one) open descriptors
  // without the flag, and another thread may open one at any moment; a
  // child holding the bridge's listening socket would keep the port busy
  // after the bridge has ended.
  Status closeAboveStdio() {
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&fa_, 3); rc != 0) {
      return fail(Error::fromErrno("posix_spawn_file_actions_addclosefrom_np", rc));
    }
    return {};
  }

 private:
  posix_spawn_file_actions_t fa_;
};

// What a child tells its starter over a close-on-exec pipe before exec: why
// it could not start (or, for a detached start, the final child's id). An
// exec that succeeds closes the pipe with nothing said.
struct DetachReport {
  int kind;  // 'P' pid, 'F' fork failed, 'C' chdir failed, 'E' exec failed, 'S' setup failed
  int value;
};

[[noreturn]] void reportAndExit(int fd, int kind, int value) {
  const DetachReport r{kind, value};
  [[maybe_unused]] ssize_t n = ::write(fd, &r, sizeof r);
  ::_exit(127);
}

// Reads what the child wrote on the report pipe until the pipe ends.
std::string readReports(int fd) {
  std::string got;
  char buf[64];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// In a child between fork and exec: every descriptor above the standard
// streams is closed by the exec, whether or not it was opened close-on-exec.
// Other libraries in this process (the network library's sockets, for one)
// open descriptors without the flag; a child holding the bridge's listening
// socket would keep the port busy after the bridge has ended.
void closeAboveStdioOnExec(long openMax) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < openMax; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// In a child between fork and exec: default signal dispositions and an
// empty signal mask, whatever this program has set for itself.
void defaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// In a child between fork and exec, the steps both kinds of start share:
// the three streams in place, nothing else kept past the exec (the report
// pipe is close-on-exec already; descriptors other libraries opened without
// the flag would otherwise outlive us in the child), the working directory,
// default signals, then the program. A failure is reported as kind 'S'
// (setup), chdirKind (the directory) or 'E' (the exec), and the child ends.
[[noreturn]] void execChild(int reportFd, const int (&streams)[3], long openMax, const char* dir, int chdirKind,
                            const char* path, char* const* argv, char* const* envp) {
  for (int target = 0; target < 3; ++target) {
    if (::dup2(streams[target], target) < 0) reportAndExit(reportFd, 'S', errno);
  }
  closeAboveStdioOnExec(openMax);
  if (dir != nullptr && ::chdir(dir) != 0) reportAndExit(reportFd, chdirKind, errno);
  defaultSignals();
  ::execve(path, argv, envp);
  reportAndExit(reportFd, 'E', errno);
}

// The one thread that starts children with pipes. On Linux such a child is
// asked to die with its parent (PR_SET_PDEATHSIG), and the parent the
// kernel means is the thread that forked it, not the process: a child forked
// from a short-lived thread (a bridge worker ends after a while idle) would
// be killed when that thread ends, while its call still runs elsewhere. This
// thread lives as long as the process, so its children die with the
// process and only then. It blocks every signal, so no handler of this
// program runs on it. Never destroyed: children may still be started while
// static objects go.
class Spawner {
 public:
  static Spawner& get() {
    static auto* s = new Spawner();
    return *s;
  }

  // Runs job on the spawner thread and waits until it has run.
  Status run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    // A copy of this program made by fork without exec has no spawner
    // thread, whatever the parent's said.
    if (owner_ != ::getpid()) {
      owner_ = ::getpid();
      started_ = false;
      jobs_.clear();
    }
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return fail(Error::fromErrno("start the process starter thread", e.code().value()));
      }
      started_ = true;
    }
    Job mine{&job};
    jobs_.push_back(&mine);
    wake_.notify_all();
    done_.wait(lock, [&] { return mine.done; });
    return {};
  }

 private:
  struct Job {
    const std::function<void()>* run;
    bool done = false;
  };

  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job->run)();
      lock.lock();
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job*> jobs_;
  bool started_ = false;
  pid_t owner_ = -1;
};

ExitStatus decodeWaitStatus(int status) {
  ExitStatus st;
  if (WIFEXITED(status)) {
    st.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    st.signal = WTERMSIG(status);
  }
  return st;
}

// Waits for and reaps a child of ours, retrying on interruption.
Result<ExitStatus> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("wait", errno));
  }
  return decodeWaitStatus(status);
}

std::string procPath(int pid, std::string_view entry) { return fmt::format("/proc/{}/{}", pid, entry); }

// The fields of /proc/<pid>/stat after the command name, which is wrapped in
// parentheses and may itself hold blanks and parentheses.
Result<std::vector<std::string>> procStatFields(int pid) {
  auto text = readFile(procPath(pid, "stat"));
  if (!text) return fail(text.error());
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return fail(fmt::format("malformed {}", procPath(pid, "stat")));
  std::vector<std::string> fields;
  for (std::string& f : base::splitString(std::string_view(*text).substr(close + 1), ' ')) {
    if (!f.empty() && f != "\n") fields.push_back(std::move(f));
  }
  return fields;
}

}  // namespace

// ---- environment ----

std::vector<std::string> currentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> mergeEnviron(std::vector<std::string> env, const std::vector<std::string>& extra) {
  env.insert(env.end(), extra.begin(), extra.end());
  // Walk from the end so the last entry of each name survives.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    const size_t eq = it->find('=');
    if (eq != std::string::npos && !seen.insert(std::string_view(*it).substr(0, eq)).second) continue;
    out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::vector<std::string> childEnviron(const std::vector<std::string>& extra) {
  std::vector<std::string> env = currentEnviron();
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    return std::ranges::find(base::kWithheldFromChildren, name) != base::kWithheldFromChildren.end();
  });
  return mergeEnviron(std::move(env), extra);
}

// ---- exit status ----

std::string ExitStatus::describe() const {
  if (code >= 0) return fmt::format("exit status {}", code);
  std::string name = signal > 0 ? ::strsignal(signal) : "unknown";
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return "signal: " + name;
}

// ---- pipe ends ----

ReadPipe::~ReadPipe() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Result<size_t> ReadPipe::read(char* buf, size_t len) {
  if (fd_ < 0) return 0;
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", errno));
    }
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd_, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", errno));
    }
    return static_cast<size_t>(n);
  }
}

void ReadPipe::interrupt() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  // The counter stays readable for good, so later reads end at once too.
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

WritePipe::~WritePipe() { close(); }

Status WritePipe::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return fail("write: file already closed");
  // A child that has gone away must give this writer an error, not end the
  // whole program with SIGPIPE: block the signal for this thread and consume
  // the one the failed write raised, unless one was pending before.
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (err == EPIPE && !wasPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  if (err != 0) return fail(Error::fromErrno("write", err));
  return {};
}

void WritePipe::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- children with pipes ----

Result<std::unique_ptr<Child>> Child::start(const ProcessSpec& proc) {
  auto vectors = ExecVectors::build(proc);
  if (!vectors) return fail(vectors.error());
  auto in = makePipe();
  if (!in) return fail(in.error());
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());
  auto report = makePipe();
  if (!report) return fail(report.error());
  UniqueFd outWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd errWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (outWake.get() < 0 || errWake.get() < 0) return fail(Error::fromErrno("eventfd", errno));

  // Everything the child uses is ready before the fork: between fork and
  // exec it makes only async-signal-safe calls, since other threads of ours
  // may hold locks that its copy would never see freed.
  const int stdinFd = in->read.get(), stdoutFd = out->write.get(), stderrFd = err->write.get();
  const int reportFd = report->write.get();
  const char* dir = proc.dir.empty() ? nullptr : proc.dir.c_str();
  const char* path = proc.path.c_str();
  char* const* argv = vectors->argv();
  char* const* envp = vectors->envp();
  const long openMax = std::clamp<long>(::sysconf(_SC_OPEN_MAX), 256, 1 << 16);
  pid_t pid = -1;
  int forkErr = 0;
  auto ran = Spawner::get().run([&] {
    const pid_t parent = ::getpid();
    pid = ::_Fork();
    if (pid == 0) {
#if defined(__linux__)
      // The module ends with this program, however this program ends: a
      // module left running after a kill -9 would go on with a call nobody
      // waits for. If this program is already gone, the request came too
      // late to be heard: end now.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportAndExit(reportFd, 'S', errno);
      if (::getppid() != parent) ::_exit(127);
#else
      (void)parent;
#endif
      // A process group of its own, so that kill() reaches its children.
      if (::setpgid(0, 0) != 0) reportAndExit(reportFd, 'S', errno);
      execChild(reportFd, {stdinFd, stdoutFd, stderrFd}, openMax, dir, 'E', path, argv, envp);
    }
    forkErr = errno;
    // The child's ends are its own now; closed here at once, so no child
    // started after this one holds them.
    in->read.reset();
    out->write.reset();
    err->write.reset();
    report->write.reset();
  });
  if (!ran) return fail(ran.error());
  if (pid < 0) return fail(Error::fromErrno("fork", forkErr));

  // The report pipe ends when the child has executed (close-on-exec) or
  // died; anything said on it is why it could not start.
  const std::string got = readReports(report->read.get());
  if (got.size() >= sizeof(DetachReport)) {
    DetachReport r;
    std::memcpy(&r, got.data(), sizeof r);
    [[maybe_unused]] auto reaped = reap(pid);
    if (r.kind == 'S') return fail(Error::fromErrno("setup", r.value));
    return fail(startError(r.value));
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->in_.fd_ = in->write.release();
  child->out_.fd_ = out->read.release();
  child->out_.wake_ = outWake.release();
  child->err_.fd_ = err->read.release();
  child->err_.wake_ = errWake.release();
  track(child.get());
  return child;
}

Child::~Child() {
  untrack(this);
  kill();
  [[maybe_unused]] auto st = wait();
}

void Child::kill() {
  std::lock_guard lock(mu_);
  // Once reaped, the id may already belong to someone else.
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
}

Result<ExitStatus> Child::wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping first, so that kill() never targets an id that was
  // already released to the system.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::lock_guard lock(mu_);
    reaped_ = true;
    return fail(Error::fromErrno("wait", err));
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  auto st = reap(pid_);
  reaped_ = true;
  if (!st) return st;
  status_ = *st;
  return status_;
}

// ---- children attached to our console ----

Result<ExitStatus> runAttached(const ProcessSpec& proc) {
  auto vectors = ExecVectors::build(proc);
  if (!vectors) return fail(vectors.error());
  FileActions fa;
  if (!proc.dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), proc.dir.c_str());
  if (auto st = fa.closeAboveStdio(); !st) return fail(st.error());
  SpawnAttr attr(/*ownGroup=*/false);
  // Like system(3): while the child owns the terminal, an interrupt typed
  // there is the child's business, not a reason for us to die under it.
  struct sigaction ignore {}, oldInt{}, oldQuit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, proc.path.c_str(), fa.get(), attr.get(), vectors->argv(), vectors->envp());
  Result<ExitStatus> result = rc != 0 ? Result<ExitStatus>(fail(startError(rc))) : reap(pid);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  return result;
}

// ---- detached children ----

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<OutputFile> openAppendFile(const std::string& path, unsigned mode) {
  auto fd = openCreating(path, O_WRONLY | O_APPEND | O_CLOEXEC, mode, [&path, mode](int flags) -> Result<int> {
    const int opened = ::open(path.c_str(), flags, mode);
    if (opened < 0) return fail(Error::fromErrno("open " + path, errno));
    return opened;
  });
  if (!fd) return fail(fd.error());
  auto moved = aboveStdio(*fd);
  if (!moved) return fail(moved.error());
  OutputFile f;
  f.fd_ = *moved;
  return f;
}

Result<int> startDetached(const ProcessSpec& proc, const OutputFile* output) {
  auto vectors = ExecVectors::build(proc);
  if (!vectors) return fail(vectors.error());
  auto devNull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return fail(devNull.error());
  UniqueFd nullFd(*devNull);
  const int outFd = output != nullptr && output->fd_ >= 0 ? output->fd_ : nullFd.get();
  auto report = makePipe();
  if (!report) return fail(report.error());
  const int reportFd = report->write.get();
  const char* dir = proc.dir.empty() ? nullptr : proc.dir.c_str();
  const char* path = proc.path.c_str();
  char* const* argv = vectors->argv();
  char* const* envp = vectors->envp();
  // For the fallback below, when the system cannot mark a range at once.
  const long openMax = std::clamp<long>(::sysconf(_SC_OPEN_MAX), 256, 1 << 16);

  // No signal handler of ours may run in the children between fork and exec.
  sigset_t all, oldMask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &oldMask);
  // Only async-signal-safe calls from here on in the children: the parent may
  // have other threads holding locks that the copies would never see freed.
  const pid_t mid = ::_Fork();
  if (mid == 0) {
    const pid_t pid = ::_Fork();
    if (pid < 0) reportAndExit(reportFd, 'F', errno);
    if (pid > 0) {
      const DetachReport r{'P', pid};
      [[maybe_unused]] ssize_t n = ::write(reportFd, &r, sizeof r);
      ::_exit(0);
    }
    // The final child: its own session and process group, so it has no
    // terminal and terminateProcess(pid) reaches its children too.
    if (::setsid() < 0) reportAndExit(reportFd, 'S', errno);
    // No death signal: a detached child is meant to outlive us.
    execChild(reportFd, {nullFd.get(), outFd, outFd}, openMax, dir, 'C', path, argv, envp);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  if (mid < 0) return fail(Error::fromErrno("fork", forkErr));
  report->write.reset();
  if (auto st = reap(mid); !st) return fail(st.error());

  // The pipe ends when the final child has executed (close-on-exec) or died.
  const std::string got = readReports(report->read.get());
  int pid = -1;
  for (size_t off = 0; off + sizeof(DetachReport) <= got.size(); off += sizeof(DetachReport)) {
    DetachReport r;
    std::memcpy(&r, got.data() + off, sizeof r);
    switch (r.kind) {
      case 'P':
        pid = r.value;
        break;
      case 'F':
        return fail(Error::fromErrno("fork", r.value));
      case 'C': {
        Error e = Error::fromErrno("chdir " + proc.dir, r.value);
        e.withTag(kStartFailedTag);
        return fail(e);
      }
      case 'S':
        return fail(Error::fromErrno("setup", r.value));
      default:
        return fail(startError(r.value));
    }
  }
  if (pid <= 0) return fail("start detached: no process id reported");
  return pid;
}

// ---- processes known by id ----

bool processRunning(int pid) {
  if (pid < 1) return false;
  // Covers both "no such process" and "not ours to signal".
  if (::kill(pid, 0) != 0) return false;
  auto fields = procStatFields(pid);
  if (!fields) {
    // Without a process file system the signal probe has the last word; with
    // one, a missing entry means the process has just gone.
    return statKind("/proc/self/stat") != FileKind::kFile;
  }
  if (fields->empty()) return false;
  const std::string& state = (*fields)[0];
  return state != "Z" && state != "X";
}

Status terminateProcess(int pid) {
  if (pid < 2) return base::failf("kill {}: invalid process id", pid);
  if (::kill(-pid, SIGKILL) == 0) return {};
  if (::kill(pid, SIGKILL) == 0) return {};
  return fail(Error::fromErrno(fmt::format("kill {}", pid), errno));
}

Result<int64_t> processStartTime(int pid) {
  if (pid < 1) return base::failf("process {}: invalid process id", pid);
  auto fields = procStatFields(pid);
  if (!fields) return fail(fields.error());
  // Field 22 of the file, the 20th after the command name: clock ticks since
  // boot.
  constexpr size_t kStartTimeIndex = 19;
  if (fields->size() <= kStartTimeIndex) return fail(fmt::format("malformed {}", procPath(pid, "stat")));
  const std::string& ticksText = (*fields)[kStartTimeIndex];
  const auto ticksNumber = base::parseDecimal(ticksText);
  if (!ticksNumber || *ticksNumber < 0) return fail(fmt::format("malformed {}", procPath(pid, "stat")));
  const auto ticks = static_cast<unsigned long long>(*ticksNumber);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail("sysconf: no clock tick rate");
  // The boot moment on the wall clock, from the clock that counts since boot.
  timespec real, boot;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const int64_t bootNanos = (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1'000'000'000 +
                            (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
  const int64_t sinceBoot = static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz)) * 1'000'000'000 +
                            static_cast<int64_t>(ticks % static_cast<unsigned long long>(hz)) * 1'000'000'000 / hz;
  return bootNanos + sinceBoot;
}

Result<std::vector<std::string>> processCommandLine(int pid) {
  if (pid < 1) return base::failf("process {}: invalid process id", pid);
  auto text = readFile(procPath(pid, "cmdline"));
  if (!text) return fail(text.error());
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nul = text->find('\0', pos);
    if (nul == std::string::npos) nul = text->size();
    args.emplace_back(*text, pos, nul - pos);
    pos = nul + 1;
  }
  return args;
}

}  // namespace plr::platform
