#include "app/commands.h"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tui/parser.h"

namespace plr::app {
namespace {

// The session keeps word lists of its own (parsing, suggestions); a word
// added to one place and not the other would be accepted and then refused
// as unknown, or never reachable from the session.
TEST(CommandTableTest, EveryWordTheSessionKnowsDispatchesThroughTheTable) {
  const std::set<std::string_view> ownWords = {"help", "exit", "quit"};
  std::set<std::string_view> session;
  for (std::string_view word : tui::sessionWords()) {
    session.insert(word);
    if (ownWords.contains(word)) continue;
    SCOPED_TRACE(word);
    const Command* cmd = findCommand(word);
    ASSERT_NE(cmd, nullptr);
    EXPECT_TRUE(cmd->inSession);
  }
  for (const Command& cmd : commandTable()) {
    if (cmd.inSession) {
      EXPECT_TRUE(session.contains(cmd.word)) << cmd.word;
    }
  }
  for (std::string_view word : tui::suggestionWords()) EXPECT_TRUE(session.contains(word)) << word;
  // Every alias leads to a word the session knows.
  for (std::string_view alias : {"r", "w", "h", "?", "q", "a", "e", "ls", "resume"}) {
    EXPECT_TRUE(session.contains(tui::normalizeName(alias))) << alias;
  }
}

}  // namespace
}  // namespace plr::app
