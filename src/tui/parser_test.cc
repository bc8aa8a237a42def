/*
 * Table-driven checks of splitArgs() and editDistance(), called directly without a Vocabulary. The
 * splitting cases cover quotes, escapes, blanks and raw bytes, with unclosed quotes in a test of
 * their own; the distance cases are each run in both directions.
 */
#include "tui/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plr::tui {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitArgsTest, Words) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"ab\"c d\"e", {"abc de"}},
      {"''", {}},
      {"a '' b", {"a", "b"}},
      {"a\\b", {"a\\b"}},
      {"a\\ b", {"a\\", "b"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"'it\\'s'", {"it's"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"'\"' \"'\"", {"\"", "'"}},
      {"  a \t\t b  ", {"a", "b"}},
      {"", {}},
      {"a\xC2\xA0z", {"a\xC2\xA0z"}},
      {"\"\xE2\x86\x92 \xE2\x9C\x93\"", {"\xE2\x86\x92 \xE2\x9C\x93"}},
      // Bytes that are not UTF-8 are kept as typed.
      {"\xFF\xFE '\xC3'", {"\xFF\xFE", "\xC3"}},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    auto got = splitArgs(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(words));
  }
}

TEST(SplitArgsTest, UnterminatedQuote) {
  // Each text ends with its quote open: never closed, met by the other kind of quote, closed only
  // by an escaped quote, or cut off after a backslash.
  for (const std::string text : {"\"abc", "'abc", "a 'b\" c", "\"abc\\\"", "'abc\\"}) {
    SCOPED_TRACE(text);
    auto got = splitArgs(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "unterminated quote");
  }
}

TEST(EditDistanceTest, CodePoints) {
  // "tui" to "run" takes two replacements, t by r and i by n, with the u matching.
  const std::tuple<std::string, std::string, int> cases[] = {
      {"", "", 0},
      {"run", "run", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"ab", "ba", 2},
      {"tui", "run", 2},
      {"hlep", "help", 2},
      {"run2", "runs", 1},
      {"flaw", "lawn", 2},
      // One code point each, however many bytes it takes.
      {"\xC3\xA4", "a", 1},
      {"\xE2\x86\x92x", "x", 1},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", 1},
      {"caf\xC3\xA9", "cafe", 1},
  };
  for (const auto& [a, b, want] : cases) {
    SCOPED_TRACE(a + " | " + b);
    EXPECT_EQ(editDistance(a, b), want);
    // Swapping the arguments trades insertions for deletions, so the distance must stay the same.
    EXPECT_EQ(editDistance(b, a), want);
  }
}

}  // namespace
}  // namespace plr::tui
