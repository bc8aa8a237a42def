#include "base/unicode_case.h"

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(UnicodeCaseTest, ToLowerUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {"MCP List", "mcp list"},
      {"already lower 123 /?", "already lower 123 /?"},
      {"\xC3\x84PPS", "\xC3\xA4pps"},                            // Ä
      {"\xCE\xA3\xCE\x8E\xCE\x9D", "\xCF\x83\xCF\x8D\xCE\xBD"},  // ΣΎΝ, sigma never final
      {"\xD0\x9C\xD0\xA6\xD0\x9F", "\xD0\xBC\xD1\x86\xD0\xBF"},  // Cyrillic МЦП
      {"\xC4\xB0", "i"},                                         // İ: one code point in, one out
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"\xC3\x9F", "\xC3\x9F"},                                  // ß has no single lower form to change to
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xC7\x84\xC7\x85", "\xC7\x86\xC7\x86"},                  // Ǆ and ǅ
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // alternating upper/lower block
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, four bytes
      {"\xE2\x85\xA0", "\xE2\x85\xB0"},                          // Roman numeral one
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // no case at all
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid bytes kept
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(toLowerUnicode(in), want);
  }
}

}  // namespace
}  // namespace plr::base
