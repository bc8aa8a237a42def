/*
 * Compares quote with literal expected texts for plain, escaped, non-printable and malformed
 * input.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"RUN", R"("RUN")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xe9\x83\xa8\xe7\xbd\xb2", "\"caf\xc3\xa9 \xe9\x83\xa8\xe7\xbd\xb2\""},
      {"\u2028", R"("\u2028")"},
      {"\u00a0", R"("\u00a0")"},
      {"\ufeff", R"("\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace plr::base
