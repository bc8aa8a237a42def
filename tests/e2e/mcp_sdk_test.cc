// plr against a tool module built on the official MCP TypeScript SDK, the way
// modules in the wild are written: it logs to standard error, sends
// notifications and pings its client in the middle of a call. Needs node and
// the SDK that tests/fixtures/sdk/setup.sh installs; skipped without them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "harness.h"
#include "pty_session.h"
#include "support/testing.h"

#include <gmock/gmock.h>

namespace plr::e2e {
namespace {

using Lines = std::vector<std::string>;

const std::string kSDKDir = PLR_SOURCE_DIR "/tests/fixtures/sdk";

// node on this process's search path, or empty.
std::string findNode() {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : base::splitString(path != nullptr ? path : "", ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class MCPSDKTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    const std::string node = findNode();
    if (node.empty()) GTEST_SKIP() << "node is not on PATH; the TypeScript SDK module cannot run";
    if (!exists(kSDKDir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
      GTEST_SKIP() << "the TypeScript SDK is not installed: run tests/fixtures/sdk/setup.sh";
    }
    // The module is node running the SDK server; the tag argument marks its
    // process as this test's.
    tag = "--plr-test=" + root;
    writeText(home + "/bin/solvane-mcp-sdkdemo",
              "#!/bin/sh\nexec '" + node + "' '" + kSDKDir + "/server.mjs' '" + tag + "'\n", 0755);
    // A client that leaves a request of the module unanswered would make the
    // call wait for this long, not for the default two minutes.
    env["SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC"] = "30";
  }

  // Every call terminates its module; nothing of this test may be running.
  void TearDown() override {
    if (!tag.empty()) {
      for (const auto& [pid, argv] : processesWithArgument(tag)) {
        ADD_FAILURE() << "module left running: " << pid;
        ::kill(pid, SIGKILL);
      }
    }
    PlrTest::TearDown();
  }

  std::string tag;
};

TEST_F(MCPSDKTest, ListsAndCallsTheToolsOfAnSDKModule) {
  struct Case {
    Lines args;
    Lines out;
  } cases[] = {
      {{"mcp", "tools", "sdkdemo"},
       {"sdkdemo\tsdk-fixture\t1.0.0", "- greet\tSays hello.",
        "- roundtrip\tPings the client and asks it for a sampling.", "- inspect\tAnswers every kind of content.",
        "- save\tPretends to write a note.", "- sleep\tWaits an hour unless cancelled.",
        "- confirm\tAsks the person to confirm."}},
      {{"mcp", "call", "sdkdemo", "greet", R"({"who":"Ada"})"}, {"hello Ada"}},
      {{"mcp", "call", "sdkdemo", "greet"}, {"hello world"}},
      // The module pings us and asks for a sampling in the middle of the call:
      // the ping is answered, the sampling refused, and the call completes.
      {{"mcp", "call", "sdkdemo", "roundtrip"}, {"ping answered", "sampling: MCP error -32601: Method not found"}},
      // Nobody at this pipe can answer: the module knows not to ask.
      {{"mcp", "call", "--ask", "sdkdemo", "confirm"}, {"not asked: Client does not support form elicitation."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::joinStrings(c.args, " "));
    const ProcResult r = plr(c.args);
    EXPECT_EQ(r.status, 0);
    // The module's own log lines on its standard error are not shown.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(splitLines(r.out), c.out);
  }
}

// With the starter rules, what an SDK module marks read-only runs and what it
// does not is held; its listing shows what it claims, with the defaults.
TEST_F(MCPSDKTest, StarterRulesReadTheAnnotationsOfAnSDKModule) {
  const ProcResult init = plr({"approvals", "rules", "--init"});
  ASSERT_EQ(init.status, 0) << init.err;
  const ProcResult inspect = plr({"mcp", "call", "sdkdemo", "inspect"});
  EXPECT_EQ(inspect.status, 0) << inspect.err;
  EXPECT_EQ(inspect.out, "inspected\n");
  // The writing tool is held on its own claim; a tool that claims nothing
  // is taken at the protocol's defaults and held too.
  for (const char* tool : {"save", "greet"}) {
    const ProcResult held = plr({"mcp", "call", "sdkdemo", tool, R"({"text":"x"})"});
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_TRUE(held.out.starts_with("approval_required\tapr_run_mcp_sdkdemo_")) << tool << ": " << held.out;
  }

  const ProcResult tools = plr({"mcp", "tools", "--json", "sdkdemo"});
  ASSERT_EQ(tools.status, 0) << tools.err;
  auto doc = base::parseJson(tools.out);
  ASSERT_TRUE(doc.has_value()) << tools.out;
  const auto& list = doc->at("tools").as_array();
  EXPECT_EQ(base::encodeCompact(list[2].at("annotations_in_effect")),
            R"({"defaulted":["idempotentHint","openWorldHint"],"destructiveHint":false,"idempotentHint":false,)"
            R"("note":"the module's claims, not checked by plr","openWorldHint":true,"readOnlyHint":true,)"
            R"("title":"Inspect"})");
  EXPECT_EQ(base::encodeCompact(list[3].at("annotations_in_effect")),
            R"({"defaulted":["openWorldHint"],"destructiveHint":false,"idempotentHint":true,)"
            R"("note":"the module's claims, not checked by plr","openWorldHint":true,"readOnlyHint":false,)"
            R"("title":"Save"})");
  EXPECT_EQ(base::encodeCompact(list[0].at("annotations_in_effect").at("defaulted")),
            R"(["readOnlyHint","destructiveHint","idempotentHint","openWorldHint"])");
}

TEST_F(MCPSDKTest, WholeDescriptorsAndResultsOnRequest) {
  const ProcResult tools = plr({"mcp", "tools", "--json", "sdkdemo"});
  ASSERT_EQ(tools.status, 0) << tools.err;
  auto doc = base::parseJson(tools.out);
  ASSERT_TRUE(doc.has_value()) << tools.out;
  const auto& list = doc->at("tools").as_array();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(doc->at("protocol_version").as_string(), "2025-11-25");
  const auto& inspect = list[2].as_object();
  EXPECT_EQ(inspect.at("name").as_string(), "inspect");
  EXPECT_EQ(inspect.at("title").as_string(), "Inspect");
  EXPECT_EQ(base::encodeCompact(inspect.at("annotations")), R"({"destructiveHint":false,"readOnlyHint":true})");
  EXPECT_EQ(base::encodeCompact(inspect.at("outputSchema").at("required")), R"(["count","label"])");

  const ProcResult call = plr({"mcp", "call", "--json", "sdkdemo", "inspect"});
  ASSERT_EQ(call.status, 0) << call.err;
  auto result = base::parseJson(call.out);
  ASSERT_TRUE(result.has_value()) << call.out;
  EXPECT_EQ(base::encodeCompact(*result),
            R"({"content":[{"text":"inspected","type":"text"},{"data":"iVBORw0KGgo=","mimeType":"image/png",)"
            R"("type":"image"},{"mimeType":"text/plain","name":"inspect.txt","type":"resource_link",)"
            R"("uri":"file:///tmp/inspect.txt"}],"structuredContent":{"count":2,"label":"two"}})");
  EXPECT_EQ(plr({"mcp", "call", "sdkdemo", "inspect"}).out, "inspected\n");
}

TEST_F(MCPSDKTest, ALimitOrAnInterruptionCancelsTheLongOperationFirst) {
  // The module's own limit, from its registry entry.
  writeText(root + "/registry.json", R"({"installed":{"sdkdemo":{"binary_path":")" + home +
                                         R"(/bin/solvane-mcp-sdkdemo","request_timeout_sec":12}}})");
  env["SOLVANE_OS_MODULE_REGISTRY"] = root + "/registry.json";
  const ProcResult limited = plr({"mcp", "call", "sdkdemo", "sleep"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.err, "plr: context deadline exceeded after 12 s (request_timeout_sec of module sdkdemo)\n"
                         "module stderr (last lines):\n"
                         "sdk-fixture: listening on standard input\n"
                         "sleep cancelled: context deadline exceeded after 12 s (request_timeout_sec of module sdkdemo)\n");
  env.erase("SOLVANE_OS_MODULE_REGISTRY");

  // Ctrl-C while the operation runs.
  env["SDK_FIXTURE_MARK"] = root + "/sleeping";
  const std::string out = root + "/interrupted.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    const char* argv[] = {PLR_BINARY, "mcp", "call", "sdkdemo", "sleep", nullptr};
    ::execve(PLR_BINARY, const_cast<char**>(argv), cenv.data());
    ::_exit(127);
  }
  // The module is working on the call once the tool has left its mark.
  const std::string mark = root + "/sleeping";
  ASSERT_TRUE(plr::testing::eventually([&] { return exists(mark); }));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(readText(out), "");
  EXPECT_TRUE(processesWithArgument(tag).empty());
  // The module heard of it before its end; its standard error is logged.
  const std::string log = readText(host + "/logs/mcp-sdkdemo-stderr.log");
  EXPECT_NE(log.find("sleep cancelled: context canceled\n"), std::string::npos) << log;
}

TEST_F(MCPSDKTest, APersonAtTheTerminalSeesProgressAndAnswersTheModulesQuestion) {
  env["TERM"] = "xterm";
  PtySession s({PLR_BINARY, "mcp", "call", "--ask", "sdkdemo", "confirm"}, env, work);
  ASSERT_TRUE(s.waitFor("Answer? [Y]es, [n]o, Ctrl-C cancels: ")) << s.take();
  s.press("y\r");
  ASSERT_TRUE(s.waitFor("  ok (yes/no, default no): ")) << s.take();
  s.press("\r");
  EXPECT_EQ(s.wait(), 0);
  s.waitUntil(std::chrono::milliseconds(200), [] { return false; });
  const std::string screen = s.take();
  EXPECT_NE(screen.find("sdkdemo: 2/2 step 2"), std::string::npos) << screen;
  EXPECT_NE(screen.find("sdkdemo [warning] sdk: about to ask\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Module sdkdemo asks: Really?\r\n"), std::string::npos) << screen;
  // The default applied to the field left blank.
  EXPECT_NE(screen.find("(accept)\r\nanswered accept {\"ok\":false}\r\n"), std::string::npos) << screen;
}

TEST_F(MCPSDKTest, AWrapperWithAWrongInterpreterSaysSo) {
  writeText(home + "/bin/solvane-mcp-broken", "#!/bin/sh\nexec /nonexistent/node '" + kSDKDir + "/server.mjs'\n", 0755);
  const ProcResult r = plr({"mcp", "tools", "broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::AnyOf(::testing::StartsWith("plr: mcp: initialize: mcp: module output closed\n"),
                                      ::testing::StartsWith("plr: mcp: initialize: write: Broken pipe\n")));
  EXPECT_THAT(r.err, ::testing::EndsWith("\nmodule stderr (last lines):\n" + home +
                                         "/bin/solvane-mcp-broken: 2: exec: /nonexistent/node: not found\n"));
}

}  // namespace
}  // namespace plr::e2e
