#include "events/summaries.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/testing.h"

namespace plr::events {
namespace {

class SummaryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(*Store::New(dir_.path() + "/home")); }
  void writeLog(const std::string& runId, const std::string& text) {
    ASSERT_TRUE(platform::mkdirAll(store_->runsDir() + "/" + runId, 0755).has_value());
    ASSERT_TRUE(platform::writeFile(store_->logPath(runId), text, 0644).has_value());
  }
  // run id -> "count status message", in the order visited.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto st = cache_.visit(*store_, [&](const RunSummary& s) {
      out.push_back(s.runId + " " + std::to_string(s.count) + " " + s.status + " " + s.message);
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }
  plr::testing::TempDir dir_;
  std::optional<Store> store_;
  SummaryCache cache_;
};

std::string line(const std::string& type, const std::string& message, int second = 1) {
  return R"({"id":"e","run_id":"r","type":")" + type + R"(","message":")" + message +
         R"(","created_at":"2026-01-01T00:00:0)" + std::to_string(second) + "Z\"}\n";
}

using Lines = std::vector<std::string>;

TEST_F(SummaryCacheTest, FollowsEachLogThroughItsLife) {
  writeLog("run_a", line("run.created", "first task"));
  writeLog("run_b", "");
  EXPECT_EQ(listed(), (Lines{"run_b 0 unknown ", "run_a 1 run.created first task"}));

  // Appended by another writer, a line at a time and half a line at the end.
  ASSERT_TRUE(store_->Append({.runId = "run_b", .type = "run.created", .message = "second task"}).has_value());
  const std::string done = line("run.completed", "done", 2);
  ASSERT_TRUE(platform::appendFile(store_->logPath("run_a"), done.substr(0, 20), 0644).has_value());
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created second task", "run_a 1 run.created first task"}));
  ASSERT_TRUE(platform::appendFile(store_->logPath("run_a"), done.substr(20), 0644).has_value());
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created second task", "run_a 2 run.completed first task"}));

  // A bad line leaves the run out until the log is mended; a shorter log
  // is read again from its start.
  ASSERT_TRUE(platform::appendFile(store_->logPath("run_a"), "not json\n", 0644).has_value());
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created second task"}));
  writeLog("run_a", line("run.failed", "mended"));
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created second task", "run_a 1 run.failed mended"}));

  // A run that is gone is no longer listed; one that comes back is read anew.
  ASSERT_TRUE(platform::removeAll(store_->runsDir() + "/run_a").has_value());
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created second task"}));
  writeLog("run_a", line("run.created", "again"));
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created second task", "run_a 1 run.created again"}));

  SummaryCache fresh;
  std::vector<std::string> again;
  ASSERT_TRUE(fresh.visit(*store_, [&](const RunSummary& s) {
                       again.push_back(s.runId + " " + std::to_string(s.count) + " " + s.status + " " + s.message);
                     }).has_value());
  EXPECT_EQ(again, listed());
}

// Only logs whose size or modification time changed are read again: a log
// rewritten in place with its stamp put back keeps its old summary, and
// shows the new one once its time moves.
TEST_F(SummaryCacheTest, ReadsOnlyLogsWhoseStampChanged) {
  writeLog("run_a", line("run.created", "aaaa"));
  EXPECT_EQ(listed(), (Lines{"run_a 1 run.created aaaa"}));
  const std::string log = store_->logPath("run_a");
  const auto stamp = std::filesystem::last_write_time(log);
  const auto before = platform::fileStamp(log);
  writeLog("run_a", line("run.created", "bbbb"));
  std::filesystem::last_write_time(log, stamp);
  // The C++ library under Wine does not put the time back to the last tick.
  const auto after = platform::fileStamp(log);
  ASSERT_TRUE(before.has_value() && after.has_value());
  if (*after != *before) GTEST_SKIP() << "this system cannot restore a file's time exactly";
  EXPECT_EQ(listed(), (Lines{"run_a 1 run.created aaaa"}));
  std::filesystem::last_write_time(log, stamp + std::chrono::seconds(1));
  EXPECT_EQ(listed(), (Lines{"run_a 1 run.created bbbb"}));
}

TEST_F(SummaryCacheTest, KeepsTheFirstAndLastTimes) {
  writeLog("run_a", line("run.created", "t", 1) + line("step.started", "s", 5));
  ASSERT_TRUE(cache_.visit(*store_, [](const RunSummary& s) {
                       EXPECT_EQ(s.created.seconds + 4, s.updated.seconds);
                     }).has_value());
}

}  // namespace
}  // namespace plr::events
