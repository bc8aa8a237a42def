#include "events/summaries.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/testing.h"

namespace plr::events {
namespace {

// Each case runs with changes reported by the system where it can (true)
// and with every log looked at on every visit (false).
class SummaryCacheTest : public ::testing::TestWithParam<bool> {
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
  SummaryCache cache_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Watch, SummaryCacheTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "Looked"; });

std::string line(const std::string& type, const std::string& message, int second = 1) {
  return R"({"id":"e","run_id":"r","type":")" + type + R"(","message":")" + message +
         R"(","created_at":"2026-01-01T00:00:0)" + std::to_string(second) + "Z\"}\n";
}

using Lines = std::vector<std::string>;

TEST_P(SummaryCacheTest, FollowsEachLogThroughItsLife) {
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

  SummaryCache fresh(GetParam());
  std::vector<std::string> again;
  ASSERT_TRUE(fresh.visit(*store_, [&](const RunSummary& s) {
                       again.push_back(s.runId + " " + std::to_string(s.count) + " " + s.status + " " + s.message);
                     }).has_value());
  EXPECT_EQ(again, listed());
}

// Only logs whose size or modification time changed are read again: a log
// rewritten in place with its stamp put back keeps its old summary, and
// shows the new one once its time moves.
TEST_P(SummaryCacheTest, ReadsOnlyLogsWhoseStampChanged) {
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

// A run appended to costs one log's stamp and tail where changes are
// reported, and nothing at all when nothing changed.
TEST_P(SummaryCacheTest, LooksOnlyAtRunsThatChanged) {
  for (const char* id : {"run_a", "run_b", "run_c"}) writeLog(id, line("run.created", id));
  EXPECT_EQ(listed().size(), 3u);
  const bool watching = cache_.watching();
#if defined(__linux__)
  EXPECT_EQ(watching, GetParam());
#endif
  ASSERT_TRUE(store_->Append({.runId = "run_b", .type = "step.started"}).has_value());
  EXPECT_EQ(listed(), (Lines{"run_c 1 run.created run_c", "run_b 2 step.started run_b", "run_a 1 run.created run_a"}));
  EXPECT_EQ(cache_.looked(), watching ? 1u : 3u);
  uint64_t version = 0;
  auto visited = cache_.visitIfChanged(*store_, version, [](const RunSummary&) {});
  ASSERT_TRUE(visited.has_value());
  EXPECT_TRUE(*visited);
  visited = cache_.visitIfChanged(*store_, version, [](const RunSummary&) {});
  ASSERT_TRUE(visited.has_value());
  EXPECT_FALSE(*visited);
  EXPECT_EQ(cache_.looked(), watching ? 0u : 3u);
  writeLog("run_d", line("run.created", "new"));
  visited = cache_.visitIfChanged(*store_, version, [](const RunSummary&) {});
  ASSERT_TRUE(visited.has_value());
  EXPECT_TRUE(*visited);
  EXPECT_EQ(cache_.looked(), watching ? 1u : 4u);
}

// A run directory moved away and made anew under the same name, and the
// whole runs directory replaced: the list follows what the names are now.
TEST_P(SummaryCacheTest, FollowsDirectoriesReplacedUnderTheirNames) {
  writeLog("run_a", line("run.created", "first"));
  EXPECT_EQ(listed(), (Lines{"run_a 1 run.created first"}));
  const std::string runs = store_->runsDir();
  ASSERT_TRUE(platform::renameFile(runs + "/run_a", dir_.path() + "/moved").has_value());
  writeLog("run_a", line("run.created", "second"));
  EXPECT_EQ(listed(), (Lines{"run_a 1 run.created second"}));
  ASSERT_TRUE(platform::appendFile(dir_.path() + "/moved/events.jsonl", line("run.failed", "x"), 0644).has_value());
  EXPECT_EQ(listed(), (Lines{"run_a 1 run.created second"}));
  ASSERT_TRUE(platform::appendFile(store_->logPath("run_a"), line("step.started", "y"), 0644).has_value());
  EXPECT_EQ(listed(), (Lines{"run_a 2 step.started second"}));

  ASSERT_TRUE(platform::renameFile(runs, dir_.path() + "/old-runs").has_value());
  writeLog("run_b", line("run.created", "other home"));
  EXPECT_EQ(listed(), (Lines{"run_b 1 run.created other home"}));
  ASSERT_TRUE(platform::appendFile(store_->logPath("run_b"), line("run.completed", "z"), 0644).has_value());
  ASSERT_TRUE(platform::appendFile(dir_.path() + "/old-runs/run_a/events.jsonl", line("x", "x"), 0644).has_value());
  EXPECT_EQ(listed(), (Lines{"run_b 2 run.completed other home"}));
}

TEST_P(SummaryCacheTest, KeepsTheFirstAndLastTimes) {
  writeLog("run_a", line("run.created", "t", 1) + line("step.started", "s", 5));
  ASSERT_TRUE(cache_.visit(*store_, [](const RunSummary& s) {
                       EXPECT_EQ(s.created.seconds + 4, s.updated.seconds);
                     }).has_value());
}

}  // namespace
}  // namespace plr::events
