/*
 * Turns stamps into RFC 3339 text and back by way of day counts from 1970-01-01. Formatting shifts
 * the stored UTC seconds by the offset, splits them into days and seconds of the day, and turns
 * the days into a date. Parsing checks the fields and goes the other way, subtracting the offset.
 * The offset stays in the stamp, so a parsed stamp prints in the zone it was written in.
 */
#include "base/time.h"

#include <fmt/format.h>

namespace plr::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last, so one formula fits the month lengths. For
  // 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, which the last line takes off to give 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days of the 400-year era out before dividing by 365: day 0 has doe 135080, and
  // (135080 - 92 + 3 - 0) / 365 is 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down where / rounds towards zero, so with a positive divisor the rest is not negative: -1
// ns becomes second -1 and 999999999 ns.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string formatOffset(int32_t offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int32_t abs = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
}

std::string formatDateTime(const Timestamp& t) {
  const CivilTime c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

Timestamp Timestamp::fromUnixNanos(int64_t nanos) {
  Timestamp t;
  t.seconds = floorDiv(nanos, 1'000'000'000);
  t.nanos = static_cast<int32_t>(nanos - t.seconds * 1'000'000'000);
  t.offsetSeconds = 0;
  return t;
}

CivilTime civil(const Timestamp& t) {
  const int64_t local = t.seconds + t.offsetSeconds;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  CivilTime c{};
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>((secs / 60) % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::string formatRFC3339Nano(const Timestamp& t) {
  std::string out = formatDateTime(t);
  if (t.nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1 prints as
    // .000000001, while 500000000 shrinks to .5.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += formatOffset(t.offsetSeconds);
  return out;
}

std::string formatRFC3339(const Timestamp& t) { return formatDateTime(t) + formatOffset(t.offsetSeconds); }

Result<Timestamp> parseRFC3339(std::string_view s) {
  auto bad = [&] { return failf("parsing time {}: not an RFC 3339 time", fmt::format("\"{}\"", s)); };
  int year, month, day, hour, minute, second;
  // The length test comes before the single characters are indexed: 19 for date and time and at
  // least one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  // The month is checked before daysInMonth uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, without rounding; shorter fractions are scaled
      // up below, so .25 becomes 250000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Timestamp t;
  // Local time minus the offset is UTC: 16:25:03+02:00 is stored as 14:25:03 with 7200 beside it.
  t.seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace plr::base
