/*
 * Runs History against real files in a temporary directory, checking both the entries in memory
 * and the bytes on disk. Later History objects on the same path play the part of later sessions.
 * The cases cover which lines are kept, when the file is shortened, and errors from a path that
 * cannot be read.
 */
#include "tui/history.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testing.h"

namespace plr::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string readAll(const std::string& path) { return platform::readFile(path).value(); }

TEST(HistoryTest, KeepsTypedLinesInItsFile) {
  plr::testing::TempDir dir;
  const std::string path = dir / "history";
  History h(path);
  ASSERT_TRUE(h.load());
  EXPECT_THAT(h.entries(), IsEmpty());
  struct Step {
    std::string line;
    bool kept;
  } steps[] = {
      {"/runs", true},      {"/runs", false},          {"fix the build", true},
      {" secret task", false}, {"\t/mcp call keybox", false}, {"", false},
      {"/runs", true},
  };
  // The second "/runs" repeats the entry before it and is refused. The last one is kept: refused
  // lines leave no trace, so the entry before it is "fix the build".
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    auto kept = h.add(s.line);
    // This checks that the call succeeded, not that the line was kept; a refused line is a success
    // holding false.
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, s.kept);
  }
  EXPECT_EQ(readAll(path), "/runs\nfix the build\n/runs\n");
#ifndef _WIN32
  // Only its owner may read what was typed (Windows has no such bits).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  History again(path);
  ASSERT_TRUE(again.load());
  EXPECT_THAT(again.entries(), ElementsAre("/runs", "fix the build", "/runs"));
}

TEST(HistoryTest, BoundedToItsLimit) {
  plr::testing::TempDir dir;
  const std::string path = dir / "history";
  // Below twice the limit the file is left as it is; from there on it is
  // cut back to the limit when loaded.
  ASSERT_TRUE(platform::writeFile(path, "1\n2\n3\n4\n5\n", 0600));
  History h(path, 3);
  ASSERT_TRUE(h.load());
  EXPECT_THAT(h.entries(), ElementsAre("3", "4", "5"));
  EXPECT_EQ(readAll(path), "1\n2\n3\n4\n5\n");
  ASSERT_TRUE(h.add("6"));
  EXPECT_THAT(h.entries(), ElementsAre("4", "5", "6"));

  // The added "6" made six lines in the file, twice the limit of 3, so this load rewrites it.
  History next(path, 3);
  ASSERT_TRUE(next.load());
  EXPECT_THAT(next.entries(), ElementsAre("4", "5", "6"));
  EXPECT_EQ(readAll(path), "4\n5\n6\n");
}

TEST(HistoryTest, UnreadableFileIsAnError) {
  plr::testing::TempDir dir;
  // A directory at the path exists, so load() goes on to read it and fails instead of reporting an
  // empty history.
  ASSERT_TRUE(platform::mkdirAll(dir / "history", 0755));
  History h(dir / "history");
  EXPECT_FALSE(h.load());
  EXPECT_FALSE(h.add("/runs"));
}

}  // namespace
}  // namespace plr::tui
