#include "events/reader.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <map>

#include <gtest/gtest.h>

#include "events/store.h"
#include "platform/platform.h"
#include "support/testing.h"

namespace plr::events {
namespace {

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(*Store::New(dir_.path() + "/home")); }
  void writeLog(const std::string& runId, const std::string& text) {
    ASSERT_TRUE(platform::mkdirAll(store_->runsDir() + "/" + runId, 0755).has_value());
    ASSERT_TRUE(platform::writeFile(store_->logPath(runId), text, 0644).has_value());
  }
  plr::testing::TempDir dir_;
  std::optional<Store> store_;
};

std::string line(int id, const std::string& type) {
  return R"({"id":")" + std::to_string(id) + R"(","run_id":"r","type":")" + type + R"("})";
}

// Followed from any position, the reader hands on exactly what List reads
// at every step of a log's life, each event once.
TEST_F(ReaderTest, AgreesWithListAsTheLogGrows) {
  const std::string l1 = line(1, "run.created"), l2 = line(2, "step.started"), l3 = line(3, "run.completed");
  const std::string tooLong(kMaxLineBytes + 1, 'x');
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"missing", ""},
      {"one line", l1 + "\n"},
      {"blank lines", l1 + "\n\n\r\n"},
      {"half a line", l1 + "\n\n\r\n" + l2.substr(0, 10)},
      {"line finished", l1 + "\n\n\r\n" + l2 + "\r\n"},
      {"last line without feed", l1 + "\n\n\r\n" + l2 + "\r\n" + l3},
      {"feed added", l1 + "\n\n\r\n" + l2 + "\r\n" + l3 + "\n"},
      {"bad line", l1 + "\n\n\r\n" + l2 + "\r\n" + l3 + "\nnot json\n"},
      {"replaced by a shorter log", l2 + "\n"},
      {"too long line", l2 + "\n" + tooLong + "\n" + l1 + "\n"},
      {"rewritten", l3 + "\n"},
      {"rewritten longer", l1 + "\n" + l2 + "\n"},
      {"an unfinished line longer than the limit", l1 + "\n" + l2 + "\n" + tooLong},
      {"which ends", l1 + "\n" + l2 + "\n" + tooLong + "\n"},
  };
  for (size_t from : {size_t{0}, size_t{1}, size_t{2}}) {
    LogReader reader(store_->logPath("r"));
    std::map<size_t, std::string> got;  // index -> event as handed on
    for (const auto& [name, text] : steps) {
      SCOPED_TRACE(name + " from " + std::to_string(from));
      if (name == "missing") {
        (void)platform::removeAll(store_->logPath("r"));
      } else {
        writeLog("r", text);
      }
      const ListResult list = store_->List("r");
      auto st = reader.read({.skipBefore = from}, [&](size_t index, Event&& e) {
        EXPECT_GE(index, from);
        got[index] = encodeEvent(e);
      });
      ASSERT_EQ(!st, list.error.has_value());
      if (list.error) {
        EXPECT_EQ(st.error().message(), list.error->message());
        got.clear();
        continue;
      }
      EXPECT_EQ(reader.count(), list.events.size());
      EXPECT_EQ(reader.lastType(), list.events.empty() ? "" : list.events.back().type);
      EXPECT_EQ(reader.firstMessage(), list.events.empty() ? "" : list.events.front().message);
      std::vector<std::string> want, have;
      for (size_t i = from; i < list.events.size(); ++i) want.push_back(encodeEvent(list.events[i]));
      for (const auto& [index, text] : got) {
        if (index < list.events.size()) have.push_back(text);
      }
      EXPECT_EQ(have, want);
    }
  }
}

// A last line without its line feed that decodes is handed on once, and not
// again when its line feed comes; one that does not decode yet is not there.
TEST_F(ReaderTest, UnfinishedLastLineIsHandedOnOnce) {
  const std::string l1 = line(1, "a"), l2 = line(2, "b");
  LogReader reader(store_->logPath("r"));
  std::vector<size_t> handed;
  auto readAll = [&] {
    auto st = reader.read({}, [&](size_t index, Event&&) { handed.push_back(index); });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  };
  const std::pair<std::string, size_t> steps[] = {
      {l1 + "\n" + l2.substr(0, 5), 1}, {l1 + "\n" + l2, 2},           {l1 + "\n" + l2 + "\r", 2},
      {l1 + "\n" + l2 + "\r\n", 2},     {l1 + "\n" + l2 + "\r\n\n", 2},
  };
  for (const auto& [text, count] : steps) {
    writeLog("r", text);
    readAll();
    EXPECT_EQ(reader.count(), count) << text;
  }
  EXPECT_EQ(handed, (std::vector<size_t>{0, 1}));
}

// A byte budget cuts a long read into parts that resume where the last one
// stopped; a mark lets a second reader start at an event without reading
// what comes before it.
TEST_F(ReaderTest, ReadsInPartsAndFromAMark) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += line(i, "t" + std::to_string(i)) + "\n";
  writeLog("r", text + line(100, "t100"));
  LogReader reader(store_->logPath("r"));
  std::vector<size_t> handed;
  int reads = 0;
  do {
    ++reads;
    ASSERT_TRUE(reader.read({.maxBytes = 400, .markIndex = 42},
                            [&](size_t index, Event&& e) {
                              EXPECT_EQ(e.type, "t" + std::to_string(index));
                              handed.push_back(index);
                            })
                    .has_value());
  } while (reader.more());
  ASSERT_EQ(handed.size(), 101u);
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i], i);
  EXPECT_GE(reads, 8);  // about 4,000 bytes in parts of 400
  EXPECT_EQ(reader.lastType(), "t100");

  ASSERT_TRUE(reader.markOffset().has_value());
  EXPECT_EQ(*reader.markOffset(), text.find(line(42, "t42")));
  LogReader part(store_->logPath("r"), *reader.markOffset(), 42);
  handed.clear();
  ASSERT_TRUE(part.read({.endBefore = 50}, [&](size_t index, Event&&) { handed.push_back(index); }).has_value());
  EXPECT_EQ(handed, (std::vector<size_t>{42, 43, 44, 45, 46, 47, 48, 49}));
  EXPECT_TRUE(part.more());
}

#ifndef _WIN32
// A FIFO in place of a log is refused at once instead of blocking the
// reader, the store and every command on it.
TEST_F(ReaderTest, RefusesWhatIsNotARegularFile) {
  ASSERT_TRUE(platform::mkdirAll(store_->runsDir() + "/r", 0755).has_value());
  const std::string path = store_->logPath("r");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  const std::string want = path + " is not a regular file";
  LogReader reader(path);
  auto st = reader.read({}, [](size_t, Event&&) {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), want);
  EXPECT_EQ(store_->List("r").error->message(), want);
  auto appended = store_->Append({.runId = "r", .type = "x"});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(), want);
  EXPECT_EQ(platform::readFile(path).error().message(), want);
}
#endif

}  // namespace
}  // namespace plr::events
