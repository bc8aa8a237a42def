// What a module may use of the protocol beyond tools, as a person meets it:
// the revision it speaks, its progress and log messages on the terminal, the
// questions it asks a person at a terminal (and only there), and what the
// call's run records of them.
#include <filesystem>
#include <regex>

#include "base/json.h"
#include "events/store.h"
#include "harness.h"
#include "pty_session.h"
#include "support/testing.h"

namespace plr::e2e {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One program is linked under two module names because plr treats the names differently: a call to
// fixture runs at once, while a call to keybox is held until a person approves it.
class ModuleQuestionsTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    env["TERM"] = "xterm";
    std::filesystem::create_directories(home + "/bin");
    std::filesystem::create_directories(host);
    for (const char* name : {"fixture", "keybox"}) {
      // Both links lead to the same executable, so any difference between the two modules comes
      // from what plr makes of the name.
      std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + std::string("/bin/solvane-mcp-") + name);
    }
  }
  void TearDown() override {
    // A module started through one of the links carries that directory in its arguments. One that
    // outlived its plr is reported as a failure and then killed, so it cannot linger into later
    // tests.
    for (const auto& [pid, argv] : processesWithArgument(home + "/bin/")) {
      ADD_FAILURE() << "left running: " << pid << " " << argv[0];
      kill(pid, SIGKILL);
    }
    PlrTest::TearDown();
  }
  // The events of a run, as JSON lines.
  std::vector<events::Event> runEvents(const std::string& run, const std::string& type) {
    std::vector<events::Event> found;
    // The store is opened afresh for each call because the events are written by separate plr
    // processes. If it cannot be opened the result is empty, which a caller cannot tell from a run
    // without such events.
    auto store = events::Store::New(home);
    if (!store) return found;
    for (const auto& e : store->List(run).events) {
      if (e.type == type) found.push_back(e);
    }
    return found;
  }
  // Runs plr under a pseudo-terminal: keys are typed after each prompt
  // shown; the whole screen when it has ended, and its exit status.
  std::pair<std::string, int> atTerminal(const std::vector<std::string>& args,
                                         const std::vector<std::pair<std::string, std::string>>& dialogue) {
    std::vector<std::string> argv = {PLR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    PtySession s(argv, env, work);
    std::string screen;
    // Keys are sent after their prompt has been waited for, one pair at a time, and the output is
    // collected piece by piece into screen so that the caller can check the whole dialogue at
    // once.
    for (const auto& [prompt, keys] : dialogue) {
      // This is an EXPECT because gtest's ASSERT macros work only in functions that return void.
      // After a missing prompt the loop therefore goes on and still presses the keys.
      EXPECT_TRUE(s.waitFor(prompt)) << "waiting for " << prompt << " in:\n" << screen << s.take();
      screen += s.take();
      s.press(keys);
    }
    const int status = s.wait();
    // The predicate never holds, so this waits out the 200 ms. Output that reaches the terminal
    // around the time of the exit is then still picked up by the last take.
    s.waitUntil(std::chrono::milliseconds(200), [] { return false; });
    screen += s.take();
    return {screen, status};
  }
};

// The default question of the fixture's mode "ask": target (a choice,
// required), replicas (a whole number, default 2), password (secret,
// required), notify (yes/no, default yes).
const std::string kAnswer = "Answer? [Y]es, [n]o, Ctrl-C cancels: ";
// The prompt shows Target with a capital, while the answer and the event use the field's name,
// target. The prompts of the other fields show the name itself.
const std::string kTarget = "  Target (choose, required): ";
const std::string kReplicas = "  replicas (whole number, default 2): ";
const std::string kPassword = "  password (text, required): ";
const std::string kNotify = "  notify (yes/no, default yes): ";

TEST_F(ModuleQuestionsTest, APersonAtTheTerminalAnswersDeclinesOrCancels) {
  env["PLR_FIXTURE_MODE"] = "ask";
  // The first dialogue makes mistakes on purpose: prod is not a choice, so the question returns
  // with the list, and 2 then picks production. An empty password is refused. In s3cr, \x7f, et
  // the erase key removes the r, which leaves s3cet; the literal is split there because \x7fe
  // would be read as one longer hex escape. The last dialogue cancels at the second field, and the
  // target already given is not sent.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> dialogue;
    std::string said;  // the tool's only line: the answer the module got
    std::string action;
  } cases[] = {
      {"accepted with defaults",
       {{kAnswer, "\r"}, {kTarget, "prod\r"}, {"choose one of staging, production\r\n" + kTarget, "2\r"},
        {kReplicas, "\r"}, {kPassword, "\r"}, {"an answer is required\r\n" + kPassword, "s3cr\x7f" "et\r"},
        {kNotify, "\r"}},
       R"({"action":"accept","content":{"notify":true,"password":"s3cet","replicas":2,"target":"production"}})",
       "accept"},
      {"declined", {{kAnswer, "n\r"}}, R"({"action":"decline"})", "decline"},
      {"cancelled", {{kAnswer, "\r"}, {kTarget, "1\r"}, {kReplicas, "\x03"}}, R"({"action":"cancel"})", "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, and their questions all go to the run mcp-runtime, so each case
    // checks that the count grew by one instead of expecting a fixed number.
    const size_t before = runEvents("mcp-runtime", "mcp.call.question").size();
    auto [screen, status] = atTerminal({"mcp", "call", "--ask", "fixture", "echo"}, c.dialogue);
    EXPECT_EQ(status, 0) << screen;
    EXPECT_TRUE(contains(screen, "Module fixture asks: Deploy where?\r\n")) << screen;
    // The action in brackets closes the dialogue and the tool's output follows directly. Line ends
    // are \r\n because the terminal turns each newline into that pair.
    EXPECT_TRUE(contains(screen, "(" + c.action + ")\r\n" + c.said + "\r\n")) << screen;
    // The secret is shown as stars as it is typed, never as itself
    // (before the module's own answer repeats it).
    const std::string asked = screen.substr(0, screen.find(c.said));
    // s3c is the common start of what was typed first, s3cr, and of the final s3cet, so this one
    // search covers both.
    EXPECT_FALSE(contains(asked, "s3c")) << asked;
    if (c.action == "accept") {
      // Four stars stand for s3cr; backspace, space, backspace wipes the last one, and two more
      // follow for et. Five stars remain, the length of s3cet.
      EXPECT_TRUE(contains(asked, kPassword + "****\b \b**\r\n")) << asked;
    }

    const auto questions = runEvents("mcp-runtime", "mcp.call.question");
    ASSERT_EQ(questions.size(), before + 1);
    const auto& p = questions.back().payload;
    EXPECT_EQ(questions.back().moduleId, "fixture");
    EXPECT_EQ(p.at("question").as_string(), "Deploy where?");
    EXPECT_EQ(p.at("action").as_string(), c.action);
    // The names of all four fields are recorded whatever the action, even when the person declined
    // before the first field was put.
    EXPECT_EQ(base::encodeCompact(p.at("fields")), R"(["target","replicas","password","notify"])");
    if (c.action == "accept") {
      // Never the secret's value: only that it was answered.
      EXPECT_EQ(base::encodeCompact(p.at("answers")), R"({"notify":true,"replicas":2,"target":"production"})");
      EXPECT_EQ(base::encodeCompact(p.at("withheld")), R"(["password"])");
    }
    // This goes over the events of the earlier cases as well, and over each whole payload, so the
    // secret may not turn up under some other key either.
    for (const auto& e : questions) EXPECT_FALSE(contains(base::encodeCompact(e.payload), "s3c"));
  }
}

TEST_F(ModuleQuestionsTest, AnAddressToVisitIsShownWithItsRealHostAndOpenedOnlyWithConsent) {
  env["PLR_FIXTURE_MODE"] = "ask";
  env["PLR_FIXTURE_QUESTION"] =
      R"({"mode":"url","message":"Sign in to continue","url":"https://bank.example@evil.example/login\u001b[2J",)"
      R"("elicitationId":"e1"})";
  auto [screen, status] = atTerminal({"mcp", "call", "--ask", "fixture", "echo"},
                                     {{"Open it in your browser? [y]es, [n]o, Ctrl-C cancels: ", "n\r"}});
  EXPECT_EQ(status, 0) << screen;
  EXPECT_TRUE(contains(screen, "Module fixture asks: Sign in to continue\r\n"
                               "  address: https://bank.example@evil.example/login\\e[2J\r\n"
                               "  host:    evil.example\r\n"))
      << screen;
  EXPECT_TRUE(contains(screen, "(decline)\r\n{\"action\":\"decline\"}\r\n")) << screen;
  const auto questions = runEvents("mcp-runtime", "mcp.call.question");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].payload.at("mode").as_string(), "url");
  EXPECT_EQ(questions[0].payload.at("action").as_string(), "decline");
}

// A question needs both a terminal and --ask, and the test takes away one of them at a time. The
// call still succeeds both times, because the fixture just reports that it was offered no way to
// ask.
TEST_F(ModuleQuestionsTest, NoPersonNoQuestion) {
  env["PLR_FIXTURE_MODE"] = "ask";
  const std::string refused = "cannot ask: no elicitation capability\n";
  // Piped, even with --ask.
  auto piped = plr({"mcp", "call", "--ask", "fixture", "echo"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, refused);
  // At a terminal, without --ask.
  auto [screen, status] = atTerminal({"mcp", "call", "fixture", "echo"}, {});
  EXPECT_EQ(status, 0);
  // The whole screen is compared, not searched, so a prompt or notice before the answer would fail
  // the test.
  EXPECT_EQ(screen, "cannot ask: no elicitation capability\r\n");
  EXPECT_TRUE(runEvents("mcp-runtime", "mcp.call.question").empty());
}

TEST_F(ModuleQuestionsTest, TheSessionPutsQuestionsToThePerson) {
  env["PLR_FIXTURE_MODE"] = "ask";
  PtySession s({PLR_BINARY, "tui"}, env, work);
  const std::string prompt = "plr > ";
  ASSERT_TRUE(s.waitFor(prompt)) << s.take();
  s.take();
  s.type("/mcp call fixture echo");
  // The command was typed without --ask: inside the session a person is present, and the questions
  // come anyway. 3 must arrive as a number and no as false.
  for (const auto& [wait, keys] : std::vector<std::pair<std::string, std::string>>{
           {kAnswer, "\r"}, {kTarget, "staging\r"}, {kReplicas, "3\r"}, {kPassword, "pw\r"}, {kNotify, "no\r"}}) {
    ASSERT_TRUE(s.waitFor(wait)) << s.take();
    s.press(keys);
  }
  ASSERT_TRUE(s.waitFor("✓ done\r\n", prompt)) << s.take();
  EXPECT_TRUE(contains(s.take(),
                       R"({"action":"accept","content":{"notify":false,"password":"pw","replicas":3,"target":"staging"}})"));
  s.type("exit");
  EXPECT_EQ(s.wait(), 0);
}

TEST_F(ModuleQuestionsTest, ProgressAndWarningsShowOnTheTerminalOnly) {
  env["PLR_FIXTURE_MODE"] = "progress";
  env["PLR_FIXTURE_DELAY_MS"] = "20";
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    std::vector<std::string> args = {"mcp", "call", "fixture", "echo", "{}"};
    // Inserting at index 2 gives mcp call --verbose fixture echo {}, with the option ahead of the
    // module's name.
    if (verbose) args.insert(args.begin() + 2, "--verbose");
    auto [screen, status] = atTerminal(args, {});
    EXPECT_EQ(status, 0) << screen;
    EXPECT_TRUE(contains(screen, "fixture [warning] fixture: fixture warning\r\n")) << screen;
    EXPECT_TRUE(contains(screen, "fixture [error] fixture: fixture error\r\n")) << screen;
    // Comparing with verbose checks both directions: the info line must appear with the option and
    // must be absent without it. Warnings and errors above are shown either way.
    EXPECT_EQ(contains(screen, "fixture [info] fixture: fixture info\r\n"), verbose) << screen;
    EXPECT_EQ(contains(screen, "fixture [debug]"), verbose) << screen;
    // The live line, cleared before the tool's own output.
    EXPECT_TRUE(contains(screen, "fixture: 1/3 step 1 of 3\r\x1b[Kfixture: 2/3 step 2 of 3\r\x1b[K"
                                 "fixture: 3/3 step 3 of 3\r\x1b[K{}\r\n"))
        << screen;
  }
  // Piped: only the tool's output; the log messages go to the module's log.
  auto piped = plr({"mcp", "call", "fixture", "echo", "{}"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "{}\n");
  EXPECT_EQ(piped.err, "");
  // The module's log receives the debug and info messages too, although this run did not ask for
  // --verbose.
  EXPECT_TRUE(contains(readText(host + "/logs/mcp-fixture-stderr.log"),
                       "[debug] fixture: fixture debug\n[info] fixture: fixture info\n"));
}

TEST_F(ModuleQuestionsTest, ProgressExtendsTheModulesLimit) {
  // One second, which the module's progress every 0.6 s renews.
  writeText(root + "/registry.json", R"({"installed":{"fixture":{"binary_path":")" + home +
                                         R"(/bin/solvane-mcp-fixture","request_timeout_sec":1}}})");
  env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/registry.json";
  env["PLR_FIXTURE_MODE"] = "progress";
  env["PLR_FIXTURE_DELAY_MS"] = "600";
  // Three steps of 0.6 s take about 1.8 s, longer than the limit of one second. The call succeeds
  // because no single gap between reports reaches the limit.
  auto extended = plr({"mcp", "call", "fixture", "echo", "{}"});
  EXPECT_EQ(extended.status, 0) << extended.err;
  EXPECT_EQ(extended.out, "{}\n");
  // A pause of 3 s without progress exceeds the one second limit, so now the call must fail.
  env["PLR_FIXTURE_PAUSE_MS"] = "3000";
  auto silent = plr({"mcp", "call", "fixture", "echo", "{}"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_TRUE(silent.err.starts_with(
      "plr: context deadline exceeded after 1 s (request_timeout_sec of module fixture) without progress (progress "
      "reports extend the limit up to 10 s)\n"))
      << silent.err;
}

TEST_F(ModuleQuestionsTest, TheRevisionIsShownRecordedAndAnUnknownOneRefused) {
  env["PLR_FIXTURE_REVISION"] = "2025-06-18";
  auto doc = plr({"mcp", "tools", "--json", "fixture"});
  ASSERT_EQ(doc.status, 0) << doc.err;
  EXPECT_EQ(base::parseJson(doc.out)->at("protocol_version").as_string(), "2025-06-18");
  // Piped, the listing's first line is as it always was; a person sees the
  // revision too.
  EXPECT_EQ(splitLines(plr({"mcp", "tools", "fixture"}).out).at(0), "fixture\tfixture\t1.2.3");
  auto [screen, status] = atTerminal({"mcp", "tools", "fixture"}, {});
  EXPECT_TRUE(screen.starts_with("fixture\tfixture\t1.2.3\tprotocol 2025-06-18\r\n")) << screen;

  // A resumed call's completion records the revision and the last progress.
  env["PLR_FIXTURE_MODE"] = "progress";
  env["PLR_FIXTURE_DELAY_MS"] = "10";
  auto held = plr({"keybox", "call", "echo", "{}"});
  std::smatch m;
  // The outer group is the approval id and the inner one the run: apr_run_mcp_keybox_12_1 gives
  // the run run_mcp_keybox_12.
  ASSERT_TRUE(std::regex_match(held.out, m, std::regex("approval_required\t(apr_(run_mcp_keybox_\\d+)_\\d+)\n")))
      << held.out;
  ASSERT_EQ(plr({"approve", m[1].str()}).status, 0);
  auto resumed = plr({"mcp", "resume", m[1].str()});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // A held call has a run of its own, named inside its approval id, so its completion is looked up
  // there and not in mcp-runtime.
  const auto completed = runEvents(m[2].str(), "mcp.call.completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload.at("protocol_version").as_string(), "2025-06-18");
  EXPECT_EQ(base::encodeCompact(completed[0].payload.at("progress")),
            R"({"message":"step 3 of 3","progress":3,"total":3})");
  EXPECT_EQ(completed[0].payload.at("output_lines").as_int64(), 1);

  env["PLR_FIXTURE_REVISION"] = "2099-01-01";
  auto refused = plr({"mcp", "call", "fixture", "echo"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // The fixture answers with the revision it is told to, whatever plr offered. 2025-06-18 passed
  // above because it is among the four accepted; this one is not, so the call ends during the
  // handshake with no output.
  EXPECT_EQ(refused.err,
            "plr: mcp: initialize: the module answered with protocol revision \"2099-01-01\"; plr offered protocol "
            "revision 2025-11-25 and accepts 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05\n");
}

}  // namespace
}  // namespace plr::e2e
