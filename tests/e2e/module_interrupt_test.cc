// Interrupting plr while a module works for it: Ctrl-C (SIGINT) or SIGTERM
// during a listing, a call, a shortcut call or a SubCLI call must tell the
// module the request is given up, end the module's process group and leave
// with the status a shell expects for the signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "harness.h"
#include "support/testing.h"

namespace plr::e2e {
namespace {

using plr::testing::eventually;

class ModuleInterruptTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    std::filesystem::create_directories(home + "/bin");
    env["PLR_FIXTURE_MODE"] = "stall";
  }

  void TearDown() override {
    for (const auto& [pid, argv] : processesWithArgument(root + "/")) {
      ADD_FAILURE() << "left running: " << pid << " " << argv[0];
      ::kill(pid, SIGKILL);
    }
    PlrTest::TearDown();
  }

  void install(const std::string& name) {
    std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-" + name);
  }

  // Starts plr with args, its output going to files under root, its input
  // read from input (a descriptor) or /dev/null; the pid.
  pid_t start(const std::vector<std::string>& args, int input = -1) {
    std::vector<std::string> argv = {PLR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    const std::string out = root + "/plr.out", err = root + "/plr.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> cargv, cenv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      for (auto& e : envStrings) cenv.push_back(e.data());
      cenv.push_back(nullptr);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    return pid;
  }
};

TEST_F(ModuleInterruptTest, InterruptsEndTheModuleAndExitWithTheSignalsStatus) {
  install("wiki");
  install("subcli");
  struct Case {
    std::vector<std::string> args;
    int signal;
    std::string method;  // of the request the module is working on
    std::string input;   // typed into a session whose input stays open
  } cases[] = {
      {{"mcp", "tools", "wiki"}, SIGINT, "tools/list"},
      {{"mcp", "call", "wiki", "echo", R"({"a":1})"}, SIGTERM, "tools/call"},
      {{"wiki", "call", "echo"}, SIGINT, "tools/call"},
      {{"subcli", "profiles"}, SIGTERM, "tools/call"},
      {{"subcli", "mcp", "tools", "wiki"}, SIGINT, "tools/list"},
      // A session whose input is not a terminal ends as the command line
      // does.
      {{"tui"}, SIGINT, "tools/call", "/mcp call wiki echo {}\n"},
      {{"tui"}, SIGTERM, "tools/list", "/wiki tools\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::joinStrings(c.args, " "));
    const std::string log = root + "/module.log";
    const std::string pidFile = root + "/module.pid";
    std::filesystem::remove(log);
    std::filesystem::remove(pidFile);
    env["PLR_FIXTURE_LOG"] = log;
    env["PLR_FIXTURE_PIDFILE"] = pidFile;

    int input[2] = {-1, -1};
    if (!c.input.empty()) {
      ASSERT_EQ(::pipe(input), 0);
      ASSERT_EQ(::write(input[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    }
    const pid_t plr = start(c.args, input[0]);
    if (input[0] >= 0) ::close(input[0]);
    // The module has the request once its log shows it.
    ASSERT_TRUE(eventually([&] { return readText(log).find(c.method) != std::string::npos; }));
    const int modulePid = std::atoi(readText(pidFile).c_str());
    ASSERT_GT(modulePid, 0);
    ASSERT_EQ(::kill(plr, c.signal), 0);

    int status = 0;
    ASSERT_EQ(::waitpid(plr, &status, 0), plr);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    if (input[1] >= 0) ::close(input[1]);
    EXPECT_EQ(readText(root + "/plr.err"), "");
    // Told before its end, and ended before plr was.
    const std::vector<std::string> lines = splitLines(readText(log));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().find(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2,)"), 0u)
        << lines.back();
    EXPECT_TRUE(processesWithArgument(root + "/").empty());
    EXPECT_NE(::kill(modulePid, 0), 0);
  }
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char stateOf(int pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A plr that is killed outright (no handler, no destructor runs) takes its
// module with it: a module that works without reading its input, and so
// never sees the pipe close, must not go on running, adopted elsewhere.
TEST_F(ModuleInterruptTest, AModuleDiesWithAKilledPlr) {
  install("wiki");
  env["PLR_FIXTURE_MODE"] = "slow";
  env["PLR_FIXTURE_DELAY_MS"] = "120000";
  const std::string log = root + "/module.log";
  const std::string pidFile = root + "/module.pid";
  env["PLR_FIXTURE_LOG"] = log;
  env["PLR_FIXTURE_PIDFILE"] = pidFile;
  const pid_t plr = start({"mcp", "call", "wiki", "echo", R"({"a":1})"});
  ASSERT_TRUE(eventually([&] { return readText(log).find("tools/call") != std::string::npos; }));
  const int modulePid = std::atoi(readText(pidFile).c_str());
  ASSERT_GT(modulePid, 0);
  ASSERT_EQ(::kill(plr, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(plr, &status, 0), plr);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Gone, or a zombie its new parent has not reaped yet: not running.
  EXPECT_TRUE(eventually([&] {
    const char state = stateOf(modulePid);
    return state == 0 || state == 'Z' || state == 'X';
  })) << stateOf(modulePid);
}

}  // namespace
}  // namespace plr::e2e
