/*
 * Checks the string helpers on exact byte strings. Trimming and decoding both meet damaged UTF-8,
 * and together the two tables pin one rule: a bad byte is data of size 1 and not white space.
 * Splitting, joining and ASCII case folding are checked on short literals.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(StringsTest, TrimSpaceHandlesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t a b \n", "a b"},
      {"\u3000task\u00a0", "task"},
      {"\u2028x\u2029", "x"},
      {"x\xe3\x80", "x\xe3\x80"},  // a truncated rune at the end is not space
      {"\xc2\xa0\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

TEST(StringsTest, DecodeRuneRejectsBadSequencesOneByteAtATime) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe9\x83\xa8", 0x90E8, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc0\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xe9\x83", kRuneError, 1},      // truncated
      {"\xff", kRuneError, 1},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    // The size tells a real U+FFFD, three bytes long, from an invalid byte, which yields the same
    // rune with size 1.
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(StringsTest, SplitAndJoinRoundTrip) {
  EXPECT_EQ(splitString("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // Empty text still gives one empty part, so n separators give n + 1 parts.
  EXPECT_EQ(splitString("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(joinStrings({"fix", "the", "build"}, " "), "fix the build");
  EXPECT_TRUE(equalFoldAscii("Binary_Path", "binary_path"));
  EXPECT_FALSE(equalFoldAscii("binary_path", "binary_pat"));
}

}  // namespace
}  // namespace plr::base
