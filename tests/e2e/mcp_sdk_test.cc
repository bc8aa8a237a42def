// plr against a tool module built on the official MCP TypeScript SDK, the way
// modules in the wild are written: it logs to standard error, sends
// notifications and pings its client in the middle of a call. Needs node and
// the SDK that tests/fixtures/sdk/setup.sh installs; skipped without them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "harness.h"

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
        "- roundtrip\tPings the client and asks it for a sampling."}},
      {{"mcp", "call", "sdkdemo", "greet", R"({"who":"Ada"})"}, {"hello Ada"}},
      {{"mcp", "call", "sdkdemo", "greet"}, {"hello world"}},
      // The module pings us and asks for a sampling in the middle of the call:
      // the ping is answered, the sampling refused, and the call completes.
      {{"mcp", "call", "sdkdemo", "roundtrip"}, {"ping answered", "sampling: MCP error -32601: Method not found"}},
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

}  // namespace
}  // namespace plr::e2e
