/*
 * Checks run creation by calling Create on a store in a temporary directory and reading the events
 * back with List from the same store. The fixture gives each of its tests an empty root and a
 * store of its own; the run id test needs neither and calls the formatter directly.
 */
#include "runs/service.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace plr::runs {
namespace {

class RunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::makeTempDir("plr-runs-").value();
    store_ = std::make_shared<const events::Store>(*events::Store::New(root_));
  }
  // Members are destroyed after TearDown, so store_ still exists while its directory goes; a
  // failed removal does not fail the test.
  void TearDown() override { (void)platform::removeAll(root_); }
  std::string root_;
  std::shared_ptr<const events::Store> store_;
};

// 1740839103 whole seconds are 14:25:03 UTC on 1 March 2025, and the remaining 123456 ns are
// padded to nine digits.
TEST(RunIDTest, FormatsDateTimeAndNanos) {
  EXPECT_EQ(runIDAt(1740839103000123456), "run_20250301_142503_000123456");
  EXPECT_EQ(runIDAt(0), "run_19700101_000000_000000000");
}

TEST_F(RunsTest, CreateWritesTheThreeOpeningEvents) {
  models::Policy policy;
  policy.MainAgent.ID = "orchestrator-x";
  policy.MainAgent.Model = "minimax-2.5";
  Service svc(store_, std::make_shared<const models::Policy>(policy));
  // The blanks and the line end around the task must be gone from the first event's message.
  auto id = svc.Create("  fix the build \n", "cli");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_TRUE(id->starts_with("run_"));
  auto list = store_->List(*id);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.events.size(), 3u);
  const auto& e = list.events;
  EXPECT_EQ(e[0].type, "run.created");
  EXPECT_EQ(e[0].message, "fix the build");
  EXPECT_EQ(e[0].agentId, "orchestrator-x");
  EXPECT_EQ(e[0].payload.at("source").as_string(), "cli");
  EXPECT_EQ(e[1].type, "agent.selected");
  EXPECT_EQ(e[1].message, "Main orchestrator selected.");
  EXPECT_EQ(e[1].payload.at("model").as_string(), "minimax-2.5");
  EXPECT_EQ(e[1].payload.at("provider_route").as_string(), "ai_workforce_only");
  EXPECT_EQ(e[2].type, "step.started");
  EXPECT_EQ(e[2].message, "Task accepted. Waiting for ReAct loop or approval-gated execution.");
  EXPECT_TRUE(e[2].payload.empty());
  for (const auto& ev : e) {
    EXPECT_EQ(ev.runId, *id);
    EXPECT_TRUE(ev.moduleId.empty());
    EXPECT_TRUE(ev.approvalId.empty());
  }
}

TEST_F(RunsTest, DefaultsWithoutPolicyAndRefusesBlankTask) {
  Service svc(store_, nullptr);
  auto id = svc.Create("task", "bridge");
  ASSERT_TRUE(id.has_value());
  auto list = store_->List(*id);
  ASSERT_EQ(list.events.size(), 3u);
  EXPECT_EQ(list.events[0].agentId, "main-orchestrator");
  EXPECT_EQ(list.events[1].payload.at("model").as_string(), "minimax-2.5");

  // U+3000 is the ideographic space, so the blank check has to reach beyond ASCII.
  auto blank = svc.Create(" \t\u3000", "cli");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "runs: empty task");
}

}  // namespace
}  // namespace plr::runs
