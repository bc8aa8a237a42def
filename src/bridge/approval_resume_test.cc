// Granting with resume over the bridge runs the held call in a real fixture
// module and answers its output; a denied call is never run.
#include <gtest/gtest.h>
#include <unistd.h>

#include "approvals/service.h"
#include "base/json.h"
#include "bridge/approval_endpoints.h"
#include "bridge/module_endpoints.h"
#include "bridge/server.h"
#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

using testing::request;
using testing::ScopedEnv;
using testing::TempHome;

// Builds the whole expected error body, so a test compares the full text and not just a fragment.
std::string errorOf(std::string_view message) { return base::encodeIndented(boost::json::object{{"error", message}}); }

class ApprovalResumeTest : public ::testing::Test {
 protected:
  // The server takes its context from home_, which is declared before server_ and so is already
  // built here.
  ApprovalResumeTest() : server_(home_.ctx) {}
  void SetUp() override {
    home_.ctx.hostHome = home_.root() + "/host";
    // The constructor gave the server its context before hostHome was set, so the context is
    // handed over again.
    server_.ctx = home_.ctx;
    ASSERT_TRUE(platform::mkdirAll(home_.home + "/bin", 0755).has_value());
    // The module name keybox in a call is looked up as solvane-mcp-keybox in the home's bin
    // directory. The last part of the test removes this link to make the lookup fail.
    ASSERT_EQ(symlink(PLR_FIXTURE_MODULE, (home_.home + "/bin/solvane-mcp-keybox").c_str()), 0);
  }
  // Holds a keybox call and returns its approval id.
  std::string hold(const std::string& args) {
    // args is pasted into the request as raw text, so it must be valid JSON itself.
    const Response w = handleMCPCall(
        server_, request("POST", "/api/mcp/call", {}, R"({"module": "keybox", "tool": "echo", "args": )" + args + "}"));
    const std::string line(base::parseJson(w.body)->at("output").as_array().at(0).as_string());
    // The id is everything after the first tab of the first output line. Without a tab, npos + 1
    // wraps to 0 and the whole line is returned.
    return line.substr(line.find('\t') + 1);
  }
  // Lists the event types of the call's run in stored order. The run id is derived from the
  // approval id, so the tests need to keep only the latter.
  std::vector<std::string> types(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : home_.ctx.eventStore->List(approvals::RunIDFromApprovalID(id)).events) out.push_back(e.type);
    return out;
  }

  // Members are built in declaration order: the environment is set before the home and the server
  // exist, and it outlives both.
  ScopedEnv noHost_{"SOLVANE_OS_V3_NO_HOST_MCP", "1"};
  ScopedEnv noRegistry_{"SOLVANE_OS_MODULE_REGISTRY", nullptr};
  ScopedEnv notApproved_{"SOLVANE_OS_V3_MCP_APPROVED", nullptr};
  ScopedEnv noMode_{"PLR_FIXTURE_MODE", nullptr};
  TempHome home_;
  bridgeServer server_;
};

TEST_F(ApprovalResumeTest, GrantWithResumeAnswersTheOutputAndDenialStopsTheCall) {
  const std::string granted = hold(R"({"k": "v"})");
  Response w = handleApprove(
      server_, request("POST", "/api/approve", {}, R"({"approval_id": ")" + granted + R"(", "resume": true})"));
  EXPECT_EQ(w.status, 200);
  // The module echoes its arguments in compact form, so the held {"k": "v"} comes back as one
  // output line without the space.
  EXPECT_EQ(w.body, "{\n  \"approval_id\": \"" + granted +
                        "\",\n  \"output\": [\n    \"{\\\"k\\\":\\\"v\\\"}\"\n  ],\n  \"state\": \"granted\"\n}\n");
  // Request, grant and resumed call share one run, so the full sequence can be checked in one
  // list.
  EXPECT_EQ(types(granted), (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.granted",
                                                      "mcp.call.resumed", "mcp.call.completed"}));
  // The grant is used: a resume without a new grant runs nothing.
  w = handleMCPResume(server_, request("POST", "/api/mcp/resume", {}, R"({"approval_id": ")" + granted + "\"}"));
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find("was already used at "), std::string::npos) << w.body;
  // Still five events: the refused second resume has recorded nothing.
  EXPECT_EQ(types(granted).size(), 5u);

  const std::string denied = hold("{}");
  w = handleDeny(server_, request("POST", "/api/deny", {}, R"({"approval_id": ")" + denied + "\"}"));
  EXPECT_EQ(w.status, 200);
  w = handleMCPResume(server_, request("POST", "/api/mcp/resume", {}, R"({"approval_id": ")" + denied + "\"}"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errorOf("approval \"" + denied + "\" has been denied"));
  w = handleApprove(server_,
                    request("POST", "/api/approve", {}, R"({"approval_id": ")" + denied + R"(", "resume": true})"));
  // Granting a denied call is a conflict, 409, while resuming it above is a plain 400. Only the
  // grant's message carries the "approvals: " prefix.
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, errorOf("approvals: approval \"" + denied + "\" has been denied"));
  EXPECT_EQ(types(denied), (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.denied"}));

  // A grant whose resume fails keeps the grant and says both.
  const std::string orphan = hold("{}");
  ASSERT_TRUE(platform::removeAll(home_.home + "/bin/solvane-mcp-keybox").has_value());
  w = handleApprove(server_,
                    request("POST", "/api/approve", {}, R"({"approval_id": ")" + orphan + R"(", "resume": true})"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\n  \"approval_id\": \"" + orphan +
                        "\",\n  \"error\": \"MCP module \\\"keybox\\\" not found\",\n  \"state\": \"granted\"\n}\n");
  // No mcp.call.resumed follows the grant, because the module lookup fails before a resume is
  // recorded.
  EXPECT_EQ(types(orphan), (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.granted"}));
}

}  // namespace
}  // namespace plr::bridge
