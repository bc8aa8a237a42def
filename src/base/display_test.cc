/*
 * Runs tables of raw and expected text through both escaping functions and checks findControl's
 * offset on the same inputs.
 */
#include "base/display.h"

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(DisplayTest, ControlsShowAsEscapesAndTextStays) {
  struct Case {
    std::string in, want;
    // A byte offset into in: "csi " is four bytes long, so the C1 control after it is found at 4.
    size_t firstControl;
  } cases[] = {
      {"", "", std::string_view::npos},
      {"fix the build", "fix the build", std::string_view::npos},
      {"C:\\Users\\x caf\xc3\xa9 \xe9\x83\xa8", "C:\\Users\\x caf\xc3\xa9 \xe9\x83\xa8", std::string_view::npos},
      {"\x1b[2J\x1b]0;owned\x07", "\\e[2J\\e]0;owned\\x07", 0},
      {"clear\fcheck", "clear\\x0ccheck", 5},
      {"a\tb\r\nc", "a\\tb\\r\\nc", 1},
      {"del\x7f", "del\\x7f", 3},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m", 4},
      {"lone \x9b" "31m", "lone \\x9b31m", 5},
      {"\xef\xbf\xbd ok", "\xef\xbf\xbd ok", std::string_view::npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeControls(c.in), c.want);
    EXPECT_EQ(findControl(c.in), c.firstControl);
  }
}

TEST(DisplayTest, LinesKeepTheirLineFeedsOnly) {
  // The literals are split after \x9b because a hex escape takes as many hex digits as follow, and
  // would swallow the 31. The third case shows that a carriage return is escaped while the line
  // feed behind it stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain\ntext\n", "plain\ntext\n"},
      {"one\r\n\x1b[2Ktwo\tcols\n\n", "one\\r\n\\e[2Ktwo\\tcols\n\n"},
      {"\n\xc2\x9b" "31m\xff", "\n\\u009b31m\\xff"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapeControlsKeepingLines(in), want);
  }
}

}  // namespace
}  // namespace plr::base
