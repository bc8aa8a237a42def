/*
 * Checks formatting and parsing of stamps against each other and against fixed epoch seconds. The
 * second 1740839103 is written in UTC, at +02:00 and at -04:30, to show that the offset changes
 * the text and not the instant. Malformed stamps must come back as errors.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(TimeTest, FormatsStoredAndPrintedForms) {
  struct Case {
    int64_t nanos;
    std::string stored, printed;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1740839103123456700, "2025-03-01T14:25:03.1234567Z", "2025-03-01T14:25:03Z"},
      {1740839103000000001, "2025-03-01T14:25:03.000000001Z", "2025-03-01T14:25:03Z"},
      {1740839103500000000, "2025-03-01T14:25:03.5Z", "2025-03-01T14:25:03Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {951782400000000000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Timestamp t = Timestamp::fromUnixNanos(c.nanos);
    EXPECT_EQ(formatRFC3339Nano(t), c.stored);
    EXPECT_EQ(formatRFC3339(t), c.printed);
    auto back = parseRFC3339(c.stored);
    ASSERT_TRUE(back.has_value());
    // Equality covers the offset as well as the instant, so the round trip must also give offset
    // 0.
    EXPECT_EQ(*back, t);
  }
  // A default stamp is the start of year 1, not the epoch, and isZero must still recognise it
  // after parsing.
  EXPECT_EQ(formatRFC3339Nano(Timestamp{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
}

TEST(TimeTest, ParseKeepsOffsetForPrinting) {
  auto t = parseRFC3339("2025-03-01T16:25:03.25+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->offsetSeconds, 7200);
  EXPECT_EQ(t->unixNanos(), 1740839103250000000);
  EXPECT_EQ(formatRFC3339(*t), "2025-03-01T16:25:03+02:00");
  auto west = parseRFC3339("2025-03-01T09:55:03-04:30");
  ASSERT_TRUE(west.has_value());
  EXPECT_EQ(formatRFC3339(*west), "2025-03-01T09:55:03-04:30");
  // 09:55:03 plus 4:30 is 14:25:03 UTC.
  EXPECT_EQ(west->seconds, 1740839103);
}

TEST(TimeTest, RejectsMalformedStamps) {
  // Among these are a missing zone, month 13, 29 February in a non-leap year, a dot without digits
  // and an offset without its colon.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T14:25:03", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2025-03-01T14:25:03.Z", "2025-03-01T14:25:03Zjunk", "2025-03-01 14:25:03Z",
                          "2025-03-01T14:25:03+0200"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace plr::base
