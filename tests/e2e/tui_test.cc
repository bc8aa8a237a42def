// The terminal session as a person meets it: plr tui under a pseudo-terminal,
// typed into line by line, its screen read back.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "harness.h"

namespace plr::e2e {
namespace {

class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd) {
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 120;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads until what was shown since the last take() ends with the text, or
  // the time is up.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (screen_.size() < taken_ + text.size() ||
           screen_.compare(screen_.size() - text.size(), text.size(), text) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void type(const std::string& line) {
    const std::string bytes = line + "\r";
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything shown since the last call.
  std::string take() {
    std::string s = screen_.substr(taken_);
    taken_ = screen_.size();
    return s;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
  size_t taken_ = 0;
};

class TuiTest : public PlrTest {};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(TuiTest, PersonTypesTasksAndCommands) {
  PtySession s({PLR_BINARY, "tui"}, env, work);
  // The terminal echoes what is typed and turns line feeds into CR LF.
  const std::string prompt = "plr > ";
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  std::string banner = s.take();
  EXPECT_TRUE(contains(banner, "Pelloran Solvane OS V3")) << banner;

  s.type("fix the build");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  std::string shown = s.take();
  EXPECT_TRUE(contains(shown, "→ /run fix the build")) << shown;
  EXPECT_TRUE(contains(shown, "created: use `plr watch run_")) << shown;
  EXPECT_TRUE(contains(shown, "✓ done")) << shown;

  s.type("/runs");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "\tstep.started\tfix the build")) << shown;

  s.type("/mcp");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "MCP commands")) << shown;
  EXPECT_FALSE(contains(shown, "→")) << shown;

  s.type("/hlep");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  EXPECT_TRUE(contains(s.take(), "! unknown slash command /hlep. Did you mean /help?"));

  s.type("/exit");
  ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);

  // The task typed as plain text became a run on disk.
  auto runs = plr({"runs"});
  ASSERT_EQ(splitLines(runs.out).size(), 1u);
  EXPECT_TRUE(runs.out.ends_with("\tstep.started\tfix the build\n")) << runs.out;
}

TEST_F(TuiTest, ColourUnlessNoColor) {
  env.erase("NO_COLOR");
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor("\x1b[36mplr\x1b[0m\x1b[2m > \x1b[0m")) << s.take();
  s.type("/quit");
  ASSERT_TRUE(s.waitFor("bye\x1b[0m\r\n") || s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);
}

TEST_F(TuiTest, PipedInputAndItsEnds) {
  auto empty = plr({"tui"}, "");
  EXPECT_EQ(empty.status, 0);
  EXPECT_TRUE(empty.out.ends_with("plr > ")) << empty.out;
  auto tooLong = plr({"tui"}, std::string(70000, 'x') + "\n/runs\n");
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_EQ(tooLong.err, "plr: tui: read input: line too long: more than 64 KiB\n");
  auto failing = plr({"tui"}, "/events a/b\n/worker once\n/exit\n");
  EXPECT_EQ(failing.status, 0);
  EXPECT_TRUE(contains(failing.out, "! events: invalid run id \"a/b\"")) << failing.out;
  EXPECT_TRUE(contains(failing.out, "! usage: plr worker once <run_id>")) << failing.out;
  EXPECT_TRUE(failing.out.ends_with("bye\n")) << failing.out;
}

}  // namespace
}  // namespace plr::e2e
