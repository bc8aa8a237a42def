// Time stamps with nanoseconds and a UTC offset, written and read as
// RFC 3339. Stored stamps carry up to nine fraction digits with trailing
// zeros removed; printed lines use whole seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plr::base {

struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z and the nanoseconds within that
  // second; the zero value is 0001-01-01T00:00:00Z.
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;
  // Offset from UTC in seconds of the zone the stamp was written in.
  int32_t offsetSeconds = 0;

  static constexpr int64_t kZeroSeconds = -62135596800;

  static Timestamp fromUnixNanos(int64_t nanos);
  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Nanoseconds since the epoch (meaningful between 1678 and 2262).
  int64_t unixNanos() const { return seconds * 1'000'000'000 + nanos; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};

// The wall-clock fields of the stamp in its own offset.
CivilTime civil(const Timestamp& t);

// 2025-03-01T14:25:03.1234567Z, or with +hh:mm for a non-UTC offset.
std::string formatRFC3339Nano(const Timestamp& t);
// 2025-03-01T14:25:03Z: whole seconds, the stored offset kept.
std::string formatRFC3339(const Timestamp& t);
// Accepts RFC 3339 with an optional fraction of up to nine digits and a
// "Z" or +hh:mm / -hh:mm offset.
Result<Timestamp> parseRFC3339(std::string_view text);

}  // namespace plr::base
