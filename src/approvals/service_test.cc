/*
 * Runs the approval service against a real event store in a temporary directory and judges it by
 * what ends up in the run's log. The cases request an approval, feed the returned id to Approve or
 * Deny, then list the run's events to see which decisions were recorded. Refusals are checked
 * twice, by the error returned and by a log that has not grown. The parsing of run ids out of
 * approval ids is tested on its own, without a store.
 */
#include "approvals/service.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "approvals/ledger.h"
#include "base/json.h"
#include "platform/platform.h"

namespace plr::approvals {
namespace {

// The run id is what lies between "apr_" and the last underscore, so underscores inside it
// survive. The parser does not look at what follows that underscore: "apr_run_x" leaves "run_x"
// and yields "run", and "apr_run_" yields "run" too. Rejecting such ids is left to the form check
// that the deciding calls make first.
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
  // The result is dropped on purpose, so a failed cleanup does not fail the test.
  void TearDown() override { (void)platform::removeAll(root_); }
  std::string root_;
  std::shared_ptr<const events::Store> store_;
};

TEST_F(ApprovalsTest, RequestAppendsPendingApproval) {
  Service svc(store_);
  // The id ends in 111 because the trimmed action has 20 bytes and the message 91. Counting the
  // spaces around the action would give 113.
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

  // The words are trimmed before the emptiness check, so an action of two spaces is refused like a
  // missing one.
  for (auto [run, action] : {std::pair{"", "x"}, {"run_a", "  "}}) {
    auto bad = svc.Request(run, action, "m");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "approvals: run id and action are required");
  }
  EXPECT_EQ(store_->List("run_a").events.size(), 1u);
}

// A grant is recorded for an approval that was asked for, each time it is
// given (each lets the held call run once more); an id made up for a run,
// even one whose run exists, is refused and leaves nothing behind.
TEST_F(ApprovalsTest, ApproveRecordsEachGrantOfARequestedApprovalOnly) {
  Service svc(store_);
  const std::string id = svc.Request("run_a", "deploy_with_approval", "m").value();
  ASSERT_TRUE(svc.Approve(id).has_value());
  ASSERT_TRUE(svc.Approve(id).has_value());
  auto l = store_->List("run_a");
  ASSERT_EQ(l.events.size(), 3u);
  EXPECT_EQ(l.events[1].type, "approval.granted");
  EXPECT_EQ(l.events[1].agentId, "human");
  EXPECT_EQ(l.events[1].approvalId, id);
  EXPECT_EQ(l.events[1].message, "Approval granted.");
  EXPECT_EQ(l.events[1].payload.at("status").as_string(), "approved");
  EXPECT_EQ(l.events[2].type, "approval.granted");

  // This id is well formed and its run has a log, so the refusal comes from looking up the
  // approval, not from the form check or a missing log. The requested id ends in 21.
  auto madeUp = svc.Approve("apr_run_a_1");
  ASSERT_FALSE(madeUp.has_value());
  EXPECT_EQ(madeUp.error().message(), R"(approvals: approval "apr_run_a_1" not found)");
  EXPECT_TRUE(madeUp.error().hasTag(kTagNotFound));
  EXPECT_EQ(store_->List("run_a").events.size(), 3u);
}

// Each step is a decision on one requested approval and what it must
// answer; the log must then hold exactly the decisions that were accepted.
TEST_F(ApprovalsTest, FirstDecisionStandsAndLaterOnesAreRefused) {
  struct Step {
    const char* op;  // "approve" or "deny"
    const char* error;  // empty when accepted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"deny then grant", {{"deny", ""}, {"approve", "has been denied"}, {"approve", "has been denied"}}},
      {"deny twice", {{"deny", ""}, {"deny", "has already been denied"}}},
      {"grant then deny", {{"approve", ""}, {"deny", "has already been granted"}}},
      {"grant twice", {{"approve", ""}, {"approve", ""}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own run: the id depends only on the run id and the text lengths, so a
    // shared run would repeat the same id and carry decisions over from the case before.
    const std::string run = "run_d" + std::to_string(++n);
    Service svc(store_);
    const std::string id = svc.Request(run, "deploy_with_approval", "m").value();
    std::vector<std::string> recorded;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.op);
      const std::string op = step.op;
      // The padding around the reason must be gone from the recorded payload, which is compared
      // below.
      const base::Status st = op == "deny" ? svc.Deny(id, "  not now  ") : svc.Approve(id);
      if (*step.error == 0) {
        ASSERT_TRUE(st.has_value()) << st.error().message();
        recorded.push_back(op == "deny" ? "approval.denied" : "approval.granted");
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().message(), "approvals: approval \"" + id + "\" " + step.error);
        EXPECT_TRUE(st.error().hasTag(kTagConflict));
      }
    }
    auto l = store_->List(run);
    std::vector<std::string> types;
    // Starts at 1 to skip the "approval.required" event.
    for (size_t i = 1; i < l.events.size(); ++i) types.push_back(l.events[i].type);
    EXPECT_EQ(types, recorded);
  }

  auto l = store_->List("run_d1");
  ASSERT_EQ(l.events.size(), 2u);
  const events::Event& denied = l.events[1];
  EXPECT_EQ(denied.agentId, "human");
  EXPECT_EQ(denied.moduleId, "approval-gate");
  EXPECT_EQ(denied.approvalId, "apr_run_d1_21");
  EXPECT_EQ(denied.message, "Approval denied.");
  // The keys are expected in alphabetical order, although decide sets status first and decided_by
  // last.
  EXPECT_EQ(base::encodeCompact(denied.payload), R"({"decided_by":"person","reason":"not now","status":"denied"})");
  // The fourth case holds grants, whose payload carries no reason key at all.
  EXPECT_EQ(base::encodeCompact(store_->List("run_d4").events[1].payload),
            R"({"decided_by":"person","status":"approved"})");
}

TEST_F(ApprovalsTest, DenyAndApproveRefuseIdsNeverRequestedOrMalformed) {
  Service svc(store_);
  ASSERT_TRUE(svc.Request("run_a", "deploy_with_approval", "m").has_value());
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"apr_run_a_99", R"(approvals: approval "apr_run_a_99" not found)"},
      {"apr_run_nosuch_1", R"(approvals: approval "apr_run_nosuch_1" not found)"},
      {"apr_run_a_21 ", "approvals: invalid approval id"},
      {"apr_run_a_x", "approvals: invalid approval id"},
      {"apr_run_a_", "approvals: invalid approval id"},
      {"apr_x_1", "approvals: invalid approval id"},
      {"apr_run_../x_1", "approvals: invalid approval id"},
      {"", "approvals: invalid approval id"},
  };
  // The unknown run has no log to lock, yet must answer with the same "not found" as an unknown id
  // in an existing run. A trailing space makes even the requested id invalid, since ids are not
  // trimmed. The id with "../" has to fail on its form, before its run id is used to find a log
  // path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    for (bool deny : {true, false}) {
      auto st = deny ? svc.Deny(c.id, "") : svc.Approve(c.id);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_EQ(store_->List("run_a").events.size(), 1u);
  // Deciding on an unknown run must not create its directory as a side effect of trying to lock
  // the log.
  EXPECT_EQ(platform::statKind(store_->runsDir() + "/run_nosuch"), platform::FileKind::kMissing);
}

}  // namespace
}  // namespace plr::approvals
