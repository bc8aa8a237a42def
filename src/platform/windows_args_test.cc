/*
 * Pins down the quoting, splitting and batch file rules as plain string functions, so no process
 * is started. The first test goes both ways, from argument to exact text and back through the
 * splitter; the second feeds the splitter lines that the quoting would not itself produce, such as
 * doubled quotes. The last two cover refusals, including the wording of the errors.
 */
#include "platform/windows_args.h"

#include <gtest/gtest.h>

namespace plr::platform {
namespace {

// Arguments that the quoting must carry through the C runtime's splitting
// unchanged, with the exact text written for each.
TEST(WindowsArgsTest, QuotingSurvivesSplittingForAwkwardArguments) {
  // The strings are C++ literals, so each backslash in the real text appears twice here. The case
  // back\"quote holds one backslash before its quote and expects three: two for the backslash, one
  // for the quote.
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"C:\\Program Files\\x\\\\", "\"C:\\Program Files\\x\\\\\\\\\""},
      {"back\\\"quote", "\"back\\\\\\\"quote\""},
      {"\\\\server\\share name\\", "\"\\\\server\\share name\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"{\"k\": \"v w\"}", "\"{\\\"k\\\": \\\"v w\\\"}\""},
      {"end space ", "\"end space \""},
      {"grüße 日本", "\"grüße 日本\""},
      {"%PATH%&|<>^", "%PATH%&|<>^"},
  };
  std::vector<std::string> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
    auto line = windowsCommandLine("C:\\Program Files\\tool.exe", {c.arg});
    // An assertion rather than an expectation, because the lines after it dereference the result.
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "\"C:\\Program Files\\tool.exe\" " + c.quoted);
    EXPECT_EQ(splitWindowsCommandLine(*line), (std::vector<std::string>{"C:\\Program Files\\tool.exe", c.arg}));
    all.push_back(c.arg);
  }
  // All of them on one line, each still its own argument.
  auto line = windowsCommandLine("tool.exe", all);
  // Joining every case catches an argument whose quoting is left open or closes too early, which
  // would swallow or split its neighbours; a line with one argument could hide that.
  ASSERT_TRUE(line.has_value());
  std::vector<std::string> want = {"tool.exe"};
  want.insert(want.end(), all.begin(), all.end());
  EXPECT_EQ(splitWindowsCommandLine(*line), want);
}

TEST(WindowsArgsTest, SplittingFollowsTheRuntimesRules) {
  // In the case with two backslashes before a quote, the pair becomes one backslash and the quote
  // opens a quoted part, so the blank in "b c" does not split. In ab"c d"ef the quotes vanish and
  // the pieces join into one argument.
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"\"C:\\a b\\prog.exe\" x", {"C:\\a b\\prog.exe", "x"}},
      {"C:\\dir\\prog.exe\\ a", {"C:\\dir\\prog.exe\\", "a"}},
      {"p  a\t\tb  ", {"p", "a", "b"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"p ab\"c d\"ef", {"p", "abc def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitWindowsCommandLine(c.line), c.want);
  }
}

TEST(WindowsArgsTest, RefusesWhatCannotBeWritten) {
  auto quoted = windowsCommandLine("C:\\a\"b.exe", {});
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().message(), "program name \"C:\\\\a\\\"b.exe\" contains a double quote");
  // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string would
  // end at the NUL and the call would succeed.
  auto nul = windowsCommandLine("tool.exe", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "argument \"a\\x00b\" contains a NUL byte");
  EXPECT_EQ(*windowsCommandLine("", {"x"}), "\"\" x");
}

TEST(WindowsArgsTest, BatchFilesGetOnlyArgumentsThatCmdCannotMisread) {
  EXPECT_TRUE(isBatchFile("C:\\x\\setup.CMD"));
  EXPECT_TRUE(isBatchFile("run.bat"));
  EXPECT_FALSE(isBatchFile("tool.exe"));
  EXPECT_FALSE(isBatchFile("cmd"));
  EXPECT_TRUE(checkBatchArgs({"plain", "with space", "C:\\path\\", "a=b,c;d"}).has_value());
  // Each entry holds at least one character from the refused set, the last one a line feed.
  for (std::string bad : {"a&calc", "%USERPROFILE%", "x|y", "\"q\"", "(paren)", "wow!", "a^b", "<in", "out>", "l\nf"}) {
    SCOPED_TRACE(bad);
    // The harmless first argument shows that the check looks past the start of the list.
    auto st = checkBatchArgs({"ok", bad});
    ASSERT_FALSE(st.has_value());
  }
  EXPECT_EQ(checkBatchArgs({"a&b"}).error().message(), "argument \"a&b\" cannot be passed safely to a batch file");
}

}  // namespace
}  // namespace plr::platform
