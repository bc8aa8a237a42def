#include "approvals/ledger.h"

#include <gtest/gtest.h>

#include "approvals/service.h"
#include "base/json.h"
#include "support/testing.h"

namespace plr::approvals {
namespace {

using plr::testing::TempDir;

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_shared<const events::Store>(*events::Store::New(dir_.path())); }

  // Appends an event stamped at the given second.
  void add(int64_t second, events::Event e) {
    e.createdAt = base::Timestamp::fromUnixNanos(second * 1'000'000'000 + 500);
    ASSERT_TRUE(store_->Append(std::move(e)).has_value());
  }
  // A held tool call as the gate writes it.
  std::string holdCall(int64_t second, const std::string& module, const std::string& tool, std::string_view args,
                       std::string_view audit = R"({"decided_by":"policy"})") {
    const std::string run = "run_mcp_" + module + "_" + std::to_string(second);
    events::Event call{.runId = run,
                       .type = "mcp.call.requested",
                       .agentId = "human",
                       .moduleId = module,
                       .message = "MCP call is waiting for human approval."};
    call.payload = base::parseJson(audit)->as_object();
    call.payload["tool"] = tool;
    call.payload["args"] = *base::parseJson(args);
    add(second, std::move(call));
    const std::string id = run + "_1";
    events::Event req{.runId = run,
                      .type = "approval.required",
                      .agentId = "main-orchestrator",
                      .moduleId = "approval-gate",
                      .approvalId = "apr_" + id,
                      .message = "MCP call requires human approval before execution."};
    req.payload = base::parseJson(audit)->as_object();
    req.payload["action"] = "mcp." + module + ".write_files";
    req.payload["status"] = "pending";
    add(second, std::move(req));
    return "apr_" + id;
  }

  TempDir dir_;
  std::shared_ptr<const events::Store> store_;
};

TEST_F(LedgerTest, PendingListsUndecidedApprovalsNewestFirst) {
  const std::string older = holdCall(1000, "fs-actions", "write_file", R"({"path":"/tmp/a","text":"hi"})");
  const std::string newer = holdCall(3000, "keybox", "set_secret", R"({"name":"k"})",
                                     R"({"decided_by":"rule","rule_index":2,"rule_note":"look first"})");
  const std::string granted = holdCall(2000, "fs-actions", "move", "{}");
  const std::string denied = holdCall(2500, "fs-actions", "delete", "{}");
  Service svc(store_);
  ASSERT_TRUE(svc.Approve(granted).has_value());
  ASSERT_TRUE(svc.Deny(denied, "no").has_value());
  // A deployment-like worker step holds no tool call.
  add(2000, events::Event{.runId = "run_20260101_000000_000000001",
                          .type = "approval.required",
                          .agentId = "main-orchestrator",
                          .moduleId = "approval-gate",
                          .approvalId = "apr_run_20260101_000000_000000001_111",
                          .message = "Deployment-like task detected.\nHuman approval is required."});
  // Approvals outside "run_" runs can never be decided and are not listed.
  add(4000, events::Event{.runId = "mcp-runtime", .type = "approval.required", .approvalId = "apr_mcp-runtime_1"});

  auto pending = Pending(*store_);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  std::vector<std::string> ids;
  for (const Approval& a : *pending) ids.push_back(a.approvalId);
  EXPECT_EQ(ids, (std::vector<std::string>{newer, "apr_run_20260101_000000_000000001_111", older}));
  EXPECT_EQ(*pendingApprovalIDs(*store_), ids);

  const Approval& first = (*pending)[0];
  EXPECT_EQ(first.module, "keybox");
  EXPECT_EQ(first.tool, "set_secret");
  EXPECT_EQ(first.action, "mcp.keybox.write_files");
  EXPECT_EQ(first.requestedAt.seconds, 3000);
  EXPECT_EQ(base::encodeCompact(first.heldBy), R"({"decided_by":"rule","rule_index":2,"rule_note":"look first"})");
  EXPECT_EQ(preview(first), R"({"name":"k"})");
  EXPECT_EQ(preview((*pending)[1]), "Deployment-like task detected. Human approval is required.");
  EXPECT_EQ(preview((*pending)[1], 10), "Deployment…");
  EXPECT_EQ(base::encodeCompact((*pending)[1].heldBy), R"({"decided_by":"worker"})");
  EXPECT_FALSE((*pending)[1].hasCall());
}

TEST_F(LedgerTest, PreviewIsOneLineAndCutByCharacters) {
  Approval a;
  a.module = "m";
  a.argsText = "{\n  \"text\": \"a b\\n\u00e9\u00e9\u00e9\",\n  \"n\": 1e400\n}";
  const std::string whole = "{\"text\":\"a b\\n\u00e9\u00e9\u00e9\",\"n\":1e400}";
  EXPECT_EQ(preview(a), whole);
  EXPECT_EQ(preview(a, 29), whole);
  EXPECT_EQ(preview(a, 28), "{\"text\":\"a b\\n\u00e9\u00e9\u00e9\",\"n\":1e400\u2026");
  EXPECT_EQ(preview(a, 15), "{\"text\":\"a b\\n\u00e9\u2026");
}

TEST_F(LedgerTest, ShowTellsStateDecisionsAndResumes) {
  const std::string id = holdCall(1000, "fs-actions", "write_file", R"({"path":"/tmp/a"})");
  auto pending = Show(*store_, id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->state(), "pending");
  EXPECT_EQ(pending->runId, "run_mcp_fs-actions_1000");
  EXPECT_EQ(pending->argsText, R"({"path":"/tmp/a"})");
  EXPECT_EQ(base::encodeCompact(pending->args), R"({"path":"/tmp/a"})");
  EXPECT_EQ(pending->resumed, 0);

  ASSERT_TRUE(Service(store_).Approve(id).has_value());
  const std::string run = "run_mcp_fs-actions_1000";
  add(1100, events::Event{.runId = run, .type = "mcp.call.resumed", .moduleId = "fs-actions"});
  add(1101, events::Event{.runId = run, .type = "mcp.call.failed", .moduleId = "fs-actions"});
  add(1200, events::Event{.runId = run, .type = "mcp.call.resumed", .moduleId = "fs-actions"});
  add(1201, events::Event{.runId = run, .type = "mcp.call.completed", .moduleId = "fs-actions"});
  auto granted = Show(*store_, id);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->state(), "granted");
  ASSERT_EQ(granted->decisions.size(), 1u);
  EXPECT_EQ(granted->decisions[0].kind, "granted");
  EXPECT_EQ(granted->decisions[0].decidedBy, "person");
  EXPECT_EQ(granted->resumed, 2);
  EXPECT_EQ(granted->outcome, "completed");

  for (const std::string& bad : {std::string("apr_run_mcp_fs-actions_1000_2"), std::string("apr_run_other_1")}) {
    auto missing = Show(*store_, bad);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "approvals: approval \"" + bad + "\" not found");
    EXPECT_TRUE(missing.error().hasTag(kTagNotFound));
  }
  auto malformed = Show(*store_, "apr_mcp-runtime_1");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "approvals: invalid approval id");
}

}  // namespace
}  // namespace plr::approvals
