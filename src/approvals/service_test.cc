#include "approvals/service.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace plr::approvals {
namespace {

TEST(ApprovalIDTest, RunIDFromApprovalID) {
  struct Case {
    std::string id, run;
  } cases[] = {
      {"apr_run_20250301_142503_000123456_111", "run_20250301_142503_000123456"},
      {"apr_run_mcp_ssh_1740839103000000000_57", "run_mcp_ssh_1740839103000000000"},
      {"apr_run_x", "run"},
      {"apr_run_", "run"},
      {"apr_run", ""},
      {"apr_sentinel_1", ""},
      {"APR_run_a_1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RunIDFromApprovalID(c.id), c.run);
  }
}

class ApprovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::makeTempDir("plr-apr-").value();
    store_ = std::make_shared<const events::Store>(*events::Store::New(root_));
  }
  void TearDown() override { (void)platform::removeAll(root_); }
  std::string root_;
  std::shared_ptr<const events::Store> store_;
};

TEST_F(ApprovalsTest, RequestAppendsPendingApproval) {
  Service svc(store_);
  const std::string message(91, 'm');
  auto id = svc.Request(" run_a ", " deploy_with_approval ", message);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "apr_run_a_111");
  auto l = store_->List("run_a");
  ASSERT_EQ(l.events.size(), 1u);
  const auto& e = l.events[0];
  EXPECT_EQ(e.type, "approval.required");
  EXPECT_EQ(e.agentId, "main-orchestrator");
  EXPECT_EQ(e.moduleId, "approval-gate");
  EXPECT_EQ(e.approvalId, "apr_run_a_111");
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.payload.at("action").as_string(), "deploy_with_approval");
  EXPECT_EQ(e.payload.at("status").as_string(), "pending");

  for (auto [run, action] : {std::pair{"", "x"}, {"run_a", "  "}}) {
    auto bad = svc.Request(run, action, "m");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "approvals: run id and action are required");
  }
  EXPECT_EQ(store_->List("run_a").events.size(), 1u);
}

TEST_F(ApprovalsTest, ApproveRecordsEveryGrantUntrimmed) {
  Service svc(store_);
  ASSERT_TRUE(svc.Approve("apr_run_nosuch_1").has_value());
  ASSERT_TRUE(svc.Approve("apr_run_nosuch_1").has_value());
  ASSERT_TRUE(svc.Approve("apr_run_nosuch_1 ").has_value());
  auto l = store_->List("run_nosuch");
  ASSERT_EQ(l.events.size(), 3u);
  EXPECT_EQ(l.events[0].type, "approval.granted");
  EXPECT_EQ(l.events[0].agentId, "human");
  EXPECT_EQ(l.events[0].message, "Approval granted.");
  EXPECT_EQ(l.events[0].payload.at("status").as_string(), "approved");
  EXPECT_EQ(l.events[2].approvalId, "apr_run_nosuch_1 ");

  auto bad = svc.Approve("apr_x_1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "approvals: invalid approval id");
  // An id whose run part is not one directory name is refused by the store.
  auto escape = svc.Approve("apr_run_../x_1");
  ASSERT_FALSE(escape.has_value());
}

}  // namespace
}  // namespace plr::approvals
