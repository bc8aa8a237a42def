// The terminal session as a person meets it: plr tui under a pseudo-terminal,
// typed into line by line, its screen read back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>

#include "harness.h"
#include "pty_session.h"
#include "support/testing.h"

namespace plr::e2e {
namespace {

using plr::testing::eventually;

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
  ASSERT_TRUE(s.waitFor("→ /run fix the build", prompt)) << s.take();
  std::string shown = s.take();
  EXPECT_TRUE(contains(shown, "→ /run fix the build")) << shown;
  EXPECT_TRUE(contains(shown, "created: use `plr watch run_")) << shown;
  EXPECT_TRUE(contains(shown, "✓ done")) << shown;

  s.type("/runs");
  ASSERT_TRUE(s.waitFor("\tstep.started\tfix the build", prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "\tstep.started\tfix the build")) << shown;

  s.type("/mcp");
  ASSERT_TRUE(s.waitFor("MCP commands", prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "MCP commands")) << shown;
  EXPECT_FALSE(contains(shown, "→")) << shown;

  s.type("/hlep");
  ASSERT_TRUE(s.waitFor("! unknown slash command /hlep. Did you mean /help?", prompt)) << s.take();
  s.take();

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

TEST_F(TuiTest, HelpListsEveryCommandAndSuggestsSubcommands) {
  auto r = plr({"tui"}, "/help\n/mcp\n/mcp lsit\n/exit\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      contains(r.out,
               "  /exit\n\n"
               "More commands\n"
               "  /worker once <run_id>\n"
               "  /mcp list\n"
               "  /mcp audit\n"
               "  /mcp start <module>\n"
               "  /mcp stop <module>\n"
               "  /apps status [app]\n"
               "  /apps open <app>\n"
               "  /bridge serve [--listen=127.0.0.1:7810] [--token-file <path>|--token=<token>|--open] | token\n"
               "\n^G Help"))
      << r.out;
  EXPECT_TRUE(contains(r.out,
                       "  /mcp open <module>\n"
                       "  /mcp list\n"
                       "  /mcp audit\n"
                       "  /mcp start <module>\n"
                       "  /mcp stop <module>\n"
                       "Tip: "))
      << r.out;
  EXPECT_TRUE(contains(r.out, "→ /mcp lsit\n! unknown mcp command \"lsit\". Did you mean /mcp list?\n")) << r.out;
}

// A person at a terminal: the line editor, its history and completion.
class TerminalTest : public TuiTest {
 protected:
  void SetUp() override {
    TuiTest::SetUp();
    env["TERM"] = "xterm";
    std::filesystem::create_directories(home + "/bin");
    std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-fixture");
  }
  void TearDown() override {
    for (const auto& [pid, argv] : processesWithArgument(home + "/bin/")) {
      ADD_FAILURE() << "left running: " << pid << " " << argv[0];
      kill(pid, SIGKILL);
    }
    TuiTest::TearDown();
  }
  // The first line plr run printed: the new run's id.
  std::string newRun(const std::string& task) {
    auto r = plr({"run", task});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
  const std::string prompt = "plr > ";
};

TEST_F(TerminalTest, EditingAndHistoryAcrossSessions) {
  {
    PtySession s({PLR_BINARY, "tui"}, env, work);
    ASSERT_TRUE(s.waitFor(prompt)) << s.take();
    s.take();
    // Typed out of order: the end first, then Home, the start, End and one
    // more letter.
    s.type("the build\x1b[Hfix \x1b[Fs");
    ASSERT_TRUE(s.waitFor("→ /run fix the builds\r\n", prompt)) << s.take();
    s.take();
    // A word put in after moving back over one with Ctrl-Left; a word too
    // many taken back with Ctrl-W and the blank before it with Backspace.
    s.type("check disks\x1b[1;5Dthe ");
    ASSERT_TRUE(s.waitFor("→ /run check the disks\r\n", prompt)) << s.take();
    s.take();
    s.type("/runs everything\x17\x7f");
    ASSERT_TRUE(s.waitFor("→ /runs\r\n", prompt)) << s.take();
    std::string shown = s.take();
    EXPECT_TRUE(contains(shown, "→ /runs\r\n")) << shown;
    EXPECT_TRUE(contains(shown, "\tfix the builds\r\n")) << shown;
    // A line that starts with a blank runs but is not kept.
    s.type(" secret plan");
    ASSERT_TRUE(s.waitFor("→ /run secret plan\r\n", prompt)) << s.take();
    s.take();
    // Nor is a line that reaches the keybox, in whichever form, or one that
    // gives a bridge token.
    for (const std::string line : {R"(/keybox call put {"name":"github","value":"ghp_secret"})",
                                   R"(/mcp call solvane-mcp-KeyBox put {"value":"ghp_secret"})",
                                   "/bridge serve --listen=nonsense --token=ghp_secret"}) {
      s.type(line);
      ASSERT_TRUE(s.waitFor("→ " + line.substr(0, 12), prompt)) << s.take();
      s.take();
    }
    s.type("/exit");
    ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
    EXPECT_EQ(s.wait(), 0);
  }
  EXPECT_EQ(readText(home + "/tui_history"), "fix the builds\ncheck the disks\n/runs\n/exit\n");

  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();
  // Up twice: the line before /exit.
  s.type("\x1b[A\x1b[A");
  ASSERT_TRUE(s.waitFor("→ /runs\r\n", prompt)) << s.take();
  s.take();
  // Ctrl-R and a few letters find an older line.
  s.press("\x12");
  s.press("fix");
  s.type("");
  ASSERT_TRUE(s.waitFor("→ /run fix the builds\r\n", prompt)) << s.take();
  s.take();
  // Ctrl-C abandons a half-typed line: nothing runs, nothing is kept.
  // The key comes after the letters are shown: pressed together, the
  // terminal drops the letters it has not yet handed over.
  s.press("half a thought");
  ASSERT_TRUE(s.waitFor("half a thought")) << s.take();
  s.press("\x03");
  ASSERT_TRUE(s.waitFor("^C\r\n" + prompt)) << s.take();
  s.take();
  // Ctrl-D on the empty line leaves as exit does, on a line of its own.
  s.press("\x04");
  ASSERT_TRUE(s.waitFor("\r\nbye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);

  auto runs = plr({"runs"});
  EXPECT_EQ(splitLines(runs.out).size(), 4u) << runs.out;
  EXPECT_EQ(readText(home + "/tui_history"),
            "fix the builds\ncheck the disks\n/runs\n/exit\n/runs\nfix the builds\n");
}

TEST_F(TerminalTest, TabCompletesCommandsRunIdsApprovalsAndModules) {
  const std::string run = newRun("deploy the site");
  ASSERT_EQ(plr({"worker", "once", run}).status, 0);
  const std::string approval = "apr_" + run + "_";
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();

  // The command word, then the only run id there is.
  s.press("/ev\t");
  s.press("\t");
  s.type("");
  ASSERT_TRUE(s.waitFor("→ /events " + run + "\r\n", prompt)) << s.take();
  std::string shown = s.take();
  EXPECT_TRUE(contains(shown, "→ /events " + run + "\r\n")) << shown;
  EXPECT_TRUE(contains(shown, "\tapproval.required\t")) << shown;

  // A sub-command word and a module name.
  s.press("/mcp too\tfix\t");
  s.type("");
  ASSERT_TRUE(s.waitFor("→ /mcp tools fixture\r\n", prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "→ /mcp tools fixture\r\n")) << shown;
  EXPECT_TRUE(contains(shown, "echo")) << shown;

  // Several candidates are listed under the line, which stays as typed.
  s.press("/mcp st\t");
  ASSERT_TRUE(s.waitForShown("start   status  stop\r\n")) << s.take();
  s.press("op fix\t");
  s.type("");
  ASSERT_TRUE(s.waitFor("→ /mcp stop fixture\r\n", prompt)) << s.take();
  s.take();

  // The pending approval, then its option.
  s.press("/approve \t");
  s.press("\t");
  s.type("");
  ASSERT_TRUE(s.waitFor("→ /approve " + approval, prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "→ /approve " + approval)) << shown;
  EXPECT_TRUE(contains(shown, " --resume\r\n")) << shown;
  s.type("/exit");
  ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);
}

// What waits, a denial, and the grant it stops, typed as a person types them.
TEST_F(TerminalTest, ApprovalsAreListedDeniedAndThenRefused) {
  std::filesystem::create_directories(host);
  writeText(host + "/approval_rules.json",
            R"({"rules": [{"module": "fixture", "tool": "echo", "decision": "ask", "note": "look first"}]})");
  auto held = plr({"mcp", "call", "fixture", "echo", R"({"b": 2, "a": 1})"});
  ASSERT_EQ(held.status, 0) << held.err;
  ASSERT_TRUE(held.out.starts_with("approval_required\t")) << held.out;
  const std::string id = held.out.substr(held.out.find('\t') + 1, held.out.size() - held.out.find('\t') - 2);
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();

  struct Step {
    std::string line;
    std::string shows;
  };
  const Step steps[] = {
      {"/approvals", "\tfixture\techo\t{\"b\":2,\"a\":1}\r\n✓ done\r\n"},
      {"/approvals show " + id,
       "held_by rule 1 (look first)\r\nmessage MCP call requires human approval before "
       "execution.\r\nstate pending\r\nresumed 0\r\narguments\r\n{\r\n  \"b\": 2,\r\n  \"a\": 1\r\n}\r\n"},
      {"/deny " + id + " not now", "→ /deny " + id + " not now\r\ndenied " + id + "\r\n✓ done\r\n"},
      {"/approve " + id + " --resume", "! approvals: approval \"" + id + "\" has been denied\r\n"},
      {"/approvals", "→ /approvals\r\n✓ done\r\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    s.type(step.line);
    ASSERT_TRUE(s.waitFor(step.shows, prompt)) << s.take();
    s.take();
  }
  s.type("/exit");
  ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);
  auto events = plr({"events", id.substr(4, id.rfind('_') - 4)});
  std::vector<std::string> types;
  for (const std::string& line : splitLines(events.out)) {
    const size_t type = line.find('\t', line.find('\t') + 1) + 1;
    types.push_back(line.substr(type, line.find('\t', type) - type));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.denied"}));
}

TEST_F(TerminalTest, ControlCharactersAreRefusedAndStoredOnesShownEscaped) {
  const std::string red = newRun("\x1b[31mred\x1b[0m alert");
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();

  // Ctrl-V takes the next key literally: here the escape key.
  s.type("clear \x16\x1b[2Jthe screen");
  ASSERT_TRUE(s.waitFor("! refused: ", prompt)) << s.take();
  std::string shown = s.take();
  EXPECT_TRUE(contains(shown, "! refused: the line holds the control character \\e at column 7; nothing was run or stored\r\n"))
      << shown;
  EXPECT_FALSE(contains(shown, "→")) << shown;

  // Ctrl-L clears the screen and is not part of the next line.
  s.press("\x0c");
  ASSERT_TRUE(s.waitFor("\x1b[2J" + prompt)) << s.take();
  s.take();
  s.type("check the disks");
  ASSERT_TRUE(s.waitFor("→ /run check the disks\r\n", prompt)) << s.take();
  s.take();

  // Stored escape bytes show as text on the terminal.
  s.type("/events " + red);
  ASSERT_TRUE(s.waitFor("\t\\e[31mred\\e[0m alert\r\n", prompt)) << s.take();
  shown = s.take();
  EXPECT_TRUE(contains(shown, "\t\\e[31mred\\e[0m alert\r\n")) << shown;
  EXPECT_FALSE(contains(shown, "\x1b[31m")) << shown;
  s.type("/exit");
  ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);

  // Nothing of the refused line was kept; a pipe gets the stored bytes.
  EXPECT_EQ(readText(home + "/tui_history"), "check the disks\n/events " + red + "\n/exit\n");
  auto runs = plr({"runs"});
  EXPECT_EQ(splitLines(runs.out).size(), 2u) << runs.out;
  EXPECT_TRUE(contains(runs.out, "\t\x1b[31mred\x1b[0m alert\n")) << runs.out;
}

// A module that never answers a call: Ctrl-C stops the call (the module is
// ended) and the session goes on; SIGTERM during a call ends the session
// the same way, with the status a shell expects.
TEST_F(TerminalTest, CtrlCStopsTheCallAndSigtermEndsTheSession) {
  std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-wiki");
  const std::string log = root + "/module.log", pidFile = root + "/module.pid";
  env["PLR_FIXTURE_MODE"] = "stall";
  env["PLR_FIXTURE_LOG"] = log;
  env["PLR_FIXTURE_PIDFILE"] = pidFile;
  // The module has the call once its log shows it; its pid.
  auto moduleWorking = [&] {
    EXPECT_TRUE(eventually([&] { return contains(readText(log), "\"tools/call\""); })) << readText(log);
    return std::atoi(readText(pidFile).c_str());
  };
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();

  s.type("/mcp call fixture echo {}");
  ASSERT_TRUE(s.waitForShown("→ /mcp call fixture echo {}\r\n")) << s.take();
  int module = moduleWorking();
  ASSERT_GT(module, 0);
  s.press("\x03");
  ASSERT_TRUE(s.waitFor("! interrupted\r\n", prompt)) << s.take();
  std::string shown = s.take();
  EXPECT_TRUE(contains(shown, "\r\n^C\r\n! interrupted\r\n" + prompt)) << shown;
  EXPECT_FALSE(contains(shown, "done")) << shown;
  EXPECT_NE(kill(module, 0), 0);
  EXPECT_TRUE(processesWithArgument(home + "/bin/").empty());

  // The session goes on.
  s.type("check the disks");
  ASSERT_TRUE(s.waitFor("→ /run check the disks\r\n", prompt)) << s.take();
  EXPECT_TRUE(contains(s.take(), "✓ done\r\n"));

  // A shortcut's call, then SIGTERM.
  std::filesystem::remove(log);
  std::filesystem::remove(pidFile);
  s.type("/wiki call echo");
  ASSERT_TRUE(s.waitForShown("→ /wiki call echo\r\n")) << s.take();
  module = moduleWorking();
  ASSERT_GT(module, 0);
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  EXPECT_EQ(s.wait(), 143);
  EXPECT_NE(kill(module, 0), 0);
  EXPECT_TRUE(processesWithArgument(home + "/bin/").empty());
}

// Commands that go on until stopped: Ctrl-C stops /watch of an unfinished
// run and the bridge, after which modules still start; SIGTERM at the
// prompt ends the session.
TEST_F(TerminalTest, CtrlCStopsWatchAndTheBridgeAndSigtermAtThePromptEndsTheSession) {
  const std::string run = newRun("deploy the site");
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();

  s.type("/watch " + run);
  // The whole log shown, so the watch waits for more when Ctrl-C comes.
  ASSERT_TRUE(s.waitForShown("\tstep.started\t")) << s.take();
  ASSERT_TRUE(s.waitFor("\r\n")) << s.take();
  s.press("\x03");
  ASSERT_TRUE(s.waitFor("! interrupted\r\n", prompt)) << s.take();
  EXPECT_TRUE(contains(s.take(), "^C\r\n! interrupted\r\n" + prompt));

  // On the person's terminal the cockpit address carries the bridge's
  // token, which logs a browser in.
  const std::string token = plr({"bridge", "token"}).out;
  ASSERT_EQ(token.size(), 65u);
  const std::string port = std::to_string(freePort());
  s.type("/bridge serve --listen=127.0.0.1:" + port);
  ASSERT_TRUE(s.waitFor("bridge cockpit on http://127.0.0.1:" + port + "/cockpit/#token=" + token.substr(0, 64) +
                        "\r\n"))
      << s.take();
  s.press("\x03");
  ASSERT_TRUE(s.waitFor("! interrupted\r\n", prompt)) << s.take();
  s.take();
  s.type("/mcp tools fixture");
  ASSERT_TRUE(s.waitFor("→ /mcp tools fixture\r\n", prompt)) << s.take();
  EXPECT_TRUE(contains(s.take(), "- echo\t"));

  // Ctrl-C at the prompt still abandons the line only.
  s.press("half");
  ASSERT_TRUE(s.waitFor("half")) << s.take();
  s.press("\x03");
  ASSERT_TRUE(s.waitFor("^C\r\n" + prompt)) << s.take();
  s.take();

  s.press("a line being typed");
  ASSERT_TRUE(s.waitFor("typed")) << s.take();
  ASSERT_EQ(kill(s.pid(), SIGTERM), 0);
  ASSERT_TRUE(s.waitFor("typed\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 143);
  // Only the task created before the session.
  EXPECT_EQ(splitLines(plr({"runs"}).out).size(), 1u);
  EXPECT_FALSE(contains(readText(home + "/tui_history"), "typed"));
}

// A module whose words hold terminal controls (the fixture's "hostile"
// mode): what it says reaches a terminal only as visible escapes, while a
// pipe gets its bytes unchanged.
class HostileModuleTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    env["PLR_FIXTURE_MODE"] = "hostile";
  }
  // Everything a command showed on a terminal (standard output and error
  // both) until it ended, and its exit status.
  std::pair<std::string, int> onTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv{PLR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    PtySession s(argv, env, work);
    s.waitUntil(std::chrono::seconds(20), [] { return false; });  // until the terminal closes
    const int status = s.wait();
    return {s.take(), status};
  }
  // Bytes that would act on a terminal: escape, bell, C1 controls (UTF-8
  // and lone), and a byte that is not UTF-8.
  static void expectNothingRaw(const std::string& shown) {
    for (const std::string& raw : {std::string("\x1b"), std::string("\x07"), std::string("\xc2\x9b"),
                                   std::string("\x9b"), std::string("\xff")}) {
      EXPECT_FALSE(contains(shown, raw)) << shown;
    }
  }
  // The fixture's hostile text as plr reads it (invalid UTF-8 in a JSON
  // string becomes U+FFFD) and as a terminal shows it.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x1b]52;c;b3duZWQ=\x07\xc2\x9b" "31mred\xef\xbf\xbd";
  const std::string hostileShown = "\\e]0;owned\\x07\\e[2J\\e]52;c;b3duZWQ=\\x07\\u009b31mred\xef\xbf\xbd";
};

TEST_F(HostileModuleTest, ModuleWordsReachATerminalEscapedAndAPipeByteForByte) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string pipedOut, pipedErr;  // exact
    std::vector<std::string> shown;  // on a terminal, among what it shows
  } cases[] = {
      {{"mcp", "tools", "fixture"}, 0,
       "fixture\tfixture" + hostile + "\t1.2.3\x1b[8m\n- echo\tReturns its arguments as text.\n"
       "- env\tReturns its environment, one entry per item.\n- args\tReturns its command-line arguments.\n"
       "- mixed\tReturns text and image content.\n- fail\tReturns a result marked as an error.\n"
       "- hostile\tSays " + hostile + "\n",
       "",
       {"fixture\tfixture" + hostileShown + "\t1.2.3\\e[8m\tprotocol 2024-11-05\r\n", "- hostile\tSays " + hostileShown + "\r\n"}},
      {{"mcp", "call", "fixture", "hostile"}, 0,
       "out " + hostile + "\n\x1b[2K\rapproval_required\tforged\nsecond item\n", "",
       {"out " + hostileShown + "\r\n\\e[2K\\rapproval_required\\tforged\r\nsecond item\r\n"}},
      {{"mcp", "call", "--json", "fixture", "hostile"}, 0, "", "", {"\"text\": \"out \\u001b]0;owned\\u0007"}},
      // A tool's error: its text, a mark on a terminal, still status 0.
      {{"mcp", "call", "fixture", "fail"}, 0, "tool failed " + hostile + "\n", "",
       {"tool failed " + hostileShown + "\r\nplr: tool reported an error\r\n"}},
      {{"mcp", "call", "fixture", "hostile-error"}, 1, "", "plr: refused " + hostile + "\n",
       {"plr: refused " + hostileShown + "\r\n"}},
      // The standard error tail, its escape sequence split over two reads.
      {{"mcp", "call", "fixture", "crash"}, 1, "", "",
       {"fixture: crashing \\e]0;stolen\\x07 \\e]0;owned\\x07\\e[2J", "\\u009b31mred\\xff\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args.back());
    auto piped = plr(c.args);
    EXPECT_EQ(piped.status, c.status) << piped.err;
    if (c.args[2] == "--json") {
      // JSON escapes C0 controls itself; the rest stays as the module sent it.
      EXPECT_TRUE(contains(piped.out, "\"text\": \"out \\u001b]0;owned\\u0007")) << piped.out;
      EXPECT_TRUE(contains(piped.out, "\xc2\x9b" "31mred")) << piped.out;
    } else {
      EXPECT_EQ(piped.out, c.pipedOut);
    }
    if (c.args.back() == "crash") {
      EXPECT_TRUE(contains(piped.err, "fixture: crashing \x1b]0;stolen\x07 \x1b]0;owned\x07")) << piped.err;
    } else {
      EXPECT_EQ(piped.err, c.pipedErr);
    }
    const auto [shown, status] = onTerminal(c.args);
    EXPECT_EQ(status, c.status) << shown;
    expectNothingRaw(shown);
    for (const std::string& part : c.shown) EXPECT_TRUE(contains(shown, part)) << part << "\n" << shown;
    EXPECT_FALSE(contains(shown, "\napproval_required")) << shown;
  }
}

// In the session: module words escaped, a tool's error shown as a failure,
// a held call as held with the commands that decide it.
TEST_F(HostileModuleTest, SessionShowsToolErrorsAndHeldCallsForWhatTheyAre) {
  std::filesystem::create_directories(host);
  std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-gated");
  writeText(host + "/approval_rules.json", R"({"rules": [{"module": "fixture", "tool": "echo", "decision": "ask"},
                                                         {"module": "gated", "tool": "fail", "decision": "ask"}]})");
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();

  s.type("/mcp tools fixture");
  // What the module claims of the tool follows its line, escaped like it.
  ASSERT_TRUE(s.waitFor("- hostile\tSays " + hostileShown +
                            "\r\n    annotations (the module's claims, not checked by plr): readOnlyHint false "
                            "(default), destructiveHint true (default), idempotentHint false (default), openWorldHint "
                            "true (default)\r\n✓ done\r\n",
                        prompt))
      << s.take();
  expectNothingRaw(s.take());

  s.type("/mcp call fixture hostile");
  ASSERT_TRUE(s.waitFor("\\e[2K\\rapproval_required\\tforged\r\nsecond item\r\n✓ done\r\n", prompt)) << s.take();
  expectNothingRaw(s.take());

  s.type("/mcp call fixture fail");
  ASSERT_TRUE(s.waitFor("tool failed " + hostileShown + "\r\n✗ failed: the tool reported an error\r\n", prompt))
      << s.take();
  std::string shown = s.take();
  expectNothingRaw(shown);
  EXPECT_FALSE(contains(shown, "done")) << shown;

  s.type("/mcp call fixture hostile-error");
  ASSERT_TRUE(s.waitFor("! refused " + hostileShown + "\r\n", prompt)) << s.take();
  expectNothingRaw(s.take());

  s.type("/mcp call fixture crash");
  ASSERT_TRUE(s.waitFor("\\u009b31mred\\xff\r\n", prompt)) << s.take();
  shown = s.take();
  expectNothingRaw(shown);
  EXPECT_TRUE(contains(shown, "fixture: crashing \\e]0;stolen\\x07")) << shown;

  s.type("/mcp call fixture echo");
  // A person at the terminal is asked in place; later leaves it waiting.
  ASSERT_TRUE(s.waitFor("[n] deny  [l] later: ")) << s.take();
  s.type("l");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  shown = s.take();
  const size_t at = shown.find("approval_required\t") + std::string("approval_required\t").size();
  const std::string id = shown.substr(at, shown.find("\r\n", at) - at);
  EXPECT_TRUE(contains(shown, "approval_required\t" + id + "\r\n⏸ held for approval: /approve " + id +
                                  " --resume or /deny " + id + "\r\n"))
      << shown;
  EXPECT_FALSE(contains(shown, "done")) << shown;

  // Granted and resumed, the call runs and is done.
  s.type("/approve " + id + " --resume");
  ASSERT_TRUE(s.waitFor("approved " + id + "\r\n{}\r\n✓ done\r\n", prompt)) << s.take();
  s.take();
  // A held call whose tool, once resumed, reports an error.
  s.type("/mcp call gated fail");
  // A person at the terminal is asked in place; later leaves it waiting.
  ASSERT_TRUE(s.waitFor("[n] deny  [l] later: ")) << s.take();
  s.type("l");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  shown = s.take();
  const size_t gatedAt = shown.find("approval_required\t") + std::string("approval_required\t").size();
  const std::string gatedId = shown.substr(gatedAt, shown.find("\r\n", gatedAt) - gatedAt);
  s.type("/approve " + gatedId + " --resume");
  ASSERT_TRUE(s.waitFor("approved " + gatedId + "\r\ntool failed " + hostileShown +
                            "\r\n✗ failed: the tool reported an error\r\n",
                        prompt))
      << s.take();
  s.take();
  s.type("/exit");
  ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);

  // Through a pipe the session passes the module's bytes unchanged, and
  // still tells a tool's error from success.
  auto piped = plr({"tui"}, "/mcp call fixture fail\n/exit\n");
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(contains(piped.out, "→ /mcp call fixture fail\ntool failed " + hostile +
                                      "\n✗ failed: the tool reported an error\n"))
      << piped.out;
}

// A call held while a person is at the terminal is decided there: each
// answer does what it says, and a script's pipe sees only the held line.
class InPlaceTest : public TerminalTest {
 protected:
  void SetUp() override {
    TerminalTest::SetUp();
    env["PLR_FIXTURE_MODE"] = "annotated";
    auto init = plr({"approvals", "rules", "--init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  static std::string heldId(const std::string& screen) {
    std::smatch m;
    return std::regex_search(screen, m, std::regex("approval_required\t(apr_run_mcp_fixture_\\d+_\\d+)")) ? m[1].str()
                                                                                                        : "";
  }
  std::vector<std::string> eventTypes(const std::string& id) {
    std::vector<std::string> types;
    for (const std::string& line : splitLines(plr({"events", id.substr(4, id.rfind('_') - 4)}).out)) {
      const size_t type = line.find('\t', line.find('\t') + 1) + 1;
      types.push_back(line.substr(type, line.find('\t', type) - type));
    }
    return types;
  }
  const std::string question = "Run it? [y] once  [a] always allow echo of fixture  [n] deny  [l] later: ";
};

TEST_F(InPlaceTest, EachAnswerOfThePromptDoesWhatItSays) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;  // answer, then what the screen shows
    std::vector<std::string> events;
  } cases[] = {
      {"once", {{"y", "approved @ID\r\n{\"n\":1}\r\n"}},
       {"mcp.call.requested", "approval.required", "approval.granted", "mcp.call.resumed", "mcp.call.completed"}},
      {"deny", {{"n", "Reason (optional): "}, {"not now", "denied @ID\r\n"}},
       {"mcp.call.requested", "approval.required", "approval.denied"}},
      {"later", {{"l", ""}}, {"mcp.call.requested", "approval.required"}},
      // An answer it does not know asks again; "always" shows the rule and
      // asks before writing it, and declining writes nothing.
      {"always",
       {{"maybe", "Answer y, a, n or l.\r\n" + question},
        {"a", "Add it and run the call? [y/n]: "},
        {"n", "no rule was written\r\n" + question},
        {"a", "Add it and run the call? [y/n]: "},
        {"y", "rule added\r\napproved @ID\r\n{\"n\":4}\r\n"}},
       {"mcp.call.requested", "approval.required", "approval.granted", "mcp.call.resumed", "mcp.call.completed"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = "{\"n\":" + std::to_string(++n) + "}";
    PtySession s({PLR_BINARY, "mcp", "call", "--ask", "fixture", "echo", args}, env, work);
    ASSERT_TRUE(s.waitFor(question)) << s.take();
    const std::string card = s.take();
    const std::string id = heldId(card);
    ASSERT_FALSE(id.empty()) << card;
    // What the module claims shows as its claims; the arguments as sent.
    EXPECT_TRUE(contains(card, "  module      fixture\r\n  tool        echo\r\n  annotations readOnlyHint false "
                               "(default), destructiveHint true (default), idempotentHint false (default), "
                               "openWorldHint true (default) (the module's claims, not checked by plr)\r\n"
                               "  arguments   " + args + "\r\n"))
        << card;
    for (const auto& [answer, shows] : c.steps) {
      s.type(answer);
      const std::string want = std::regex_replace(shows, std::regex("@ID"), id);
      if (!want.empty()) {
        ASSERT_TRUE(s.waitFor(want)) << s.take();
      }
    }
    EXPECT_EQ(s.wait(), 0);
    EXPECT_EQ(eventTypes(id), c.events);
  }
  // The rule "always" wrote lets the next call through at once, and only
  // for that tool of that module.
  const std::string rules = readText(host + "/approval_rules.json");
  EXPECT_TRUE(contains(rules, "\"module\": \"fixture\",\n      \"tool\": \"echo\",\n      \"decision\": \"allow\""))
      << rules;
  EXPECT_EQ(plr({"mcp", "call", "fixture", "echo", "{\"n\":5}"}).out, "{\"n\":5}\n");
  EXPECT_TRUE(plr({"mcp", "call", "fixture", "args"}).out.starts_with("approval_required\t"));
  // A pipe keeps today's answer: the held line, nothing asked, nothing read.
  auto piped = plr({"mcp", "call", "--ask", "fixture", "env"}, "y\n");
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(std::regex_match(piped.out, std::regex("approval_required\tapr_run_mcp_fixture_\\d+_\\d+\n")))
      << piped.out;
}

TEST_F(InPlaceTest, TheFirstDecisionWinsAndThePromptSaysSo) {
  PtySession s({PLR_BINARY, "mcp", "call", "--ask", "fixture", "echo", "{}"}, env, work);
  ASSERT_TRUE(s.waitFor(question)) << s.take();
  const std::string id = heldId(s.take());
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(plr({"deny", id, "from", "the", "cockpit"}).status, 0);
  s.type("y");
  ASSERT_TRUE(s.waitFor("decided elsewhere first: approvals: approval \"" + id + "\" has been denied\r\n"))
      << s.take();
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(eventTypes(id), (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.denied"}));
}

TEST_F(InPlaceTest, TheSessionAsksWhereTheCallWasTyped) {
  PtySession s({PLR_BINARY, "tui"}, env, work);
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();
  s.type("/mcp call fixture echo");
  ASSERT_TRUE(s.waitFor(question)) << s.take();
  EXPECT_TRUE(contains(s.take(), "held for approval: /approve ")) << s.take();
  s.type("y");
  ASSERT_TRUE(s.waitFor("approved apr_", "{}\r\n" + prompt)) << s.take();
  // Later leaves the call waiting; the session goes on.
  s.type("/mcp call fixture echo");
  ASSERT_TRUE(s.waitFor(question)) << s.take();
  const std::string id = heldId(s.take());
  s.type("l");
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.type("/exit");
  ASSERT_TRUE(s.waitFor("bye\r\n")) << s.take();
  EXPECT_EQ(s.wait(), 0);
  EXPECT_EQ(eventTypes(id), (std::vector<std::string>{"mcp.call.requested", "approval.required"}));
}

}  // namespace
}  // namespace plr::e2e
