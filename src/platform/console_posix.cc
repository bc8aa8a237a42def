#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::platform {

using base::Error;
using base::fail;

namespace {

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Terminal interrupts go to the whole foreground process group. While a
// foreground child runs they are the child's business, as with system(3):
// the parent ignores them and the child starts with default handling.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &oldInt_);
    sigaction(SIGQUIT, &ignore, &oldQuit_);
  }
  ~IgnoreTerminalSignals() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGQUIT, &oldQuit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction oldInt_ {};
  struct sigaction oldQuit_ {};
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Only the three standard streams pass to the child, whatever other
  // descriptors were opened without close-on-exec; signal handling starts
  // from the defaults with nothing blocked.
  int prepare() {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

bool isUtf8Locale(std::string_view value) {
  const std::string lower = base::toLowerAscii(value);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

base::Result<int> runInConsole(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  const std::string program = startPath(argv[0]);
  if (program.empty()) return base::failf("exec: {}: {}", base::quote(argv[0]), kNotFoundInPath);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergeEnviron(currentEnviron(), extraEnv);
  std::vector<char*> cArgs = cStrings(args);
  std::vector<char*> cEnv = cStrings(env);

  SpawnSetup setup;
  if (int rc = setup.prepare(); rc != 0) return fail(Error::fromErrno("fork/exec " + program, rc));

  IgnoreTerminalSignals ignoreWhileWaiting;
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), cArgs.data(), cEnv.data());
      rc != 0) {
    return fail(Error::fromErrno("fork/exec " + program, rc));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("wait " + program, errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return fail(ExitStatus{.code = -1, .signal = WTERMSIG(status)}.describe());
  return base::failf("wait {}: unexpected status {}", program, status);
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::vector<std::string> utf8ConsoleEnv() {
  const std::string all = base::envValue("LC_ALL");
  if (!all.empty()) return isUtf8Locale(all) ? std::vector<std::string>{} : std::vector<std::string>{"LC_ALL=C.UTF-8"};
  const std::string ctype = base::envValue("LC_CTYPE");
  if (!ctype.empty()) {
    return isUtf8Locale(ctype) ? std::vector<std::string>{} : std::vector<std::string>{"LC_CTYPE=C.UTF-8"};
  }
  const std::string lang = base::envValue("LANG");
  if (lang.empty()) return {"LANG=C.UTF-8"};
  return isUtf8Locale(lang) ? std::vector<std::string>{} : std::vector<std::string>{"LC_CTYPE=C.UTF-8"};
}

}  // namespace plr::platform
