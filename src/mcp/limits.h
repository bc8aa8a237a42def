// The time limits of module calls and where each comes from. A limit is set
// by an environment setting (whole seconds within bounds, else a default)
// and may be overridden by a module's own registry entry. A value that
// cannot be used is reported once per process on standard error, saying
// what is used instead; the limit's description names the setting, so that
// an error can tell the person which knob to turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plr::mcp {

struct LimitRule {
  std::string_view variable;     // the environment setting
  int64_t min, max;              // its bounds, in seconds
  std::chrono::seconds fallback;  // used when it is unset or unusable
  std::string_view registryKey;  // the key of a module's own limit
  int64_t entryMin, entryMax;    // the bounds of the module's own limit
};

// One tool request (also a listing), and the handshake.
inline constexpr LimitRule kRequestLimit{"SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC", 10, 900, std::chrono::seconds(120),
                                         "request_timeout_sec", 1, 3600};
inline constexpr LimitRule kInitLimit{"SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC", 5, 300, std::chrono::seconds(45),
                                      "init_timeout_sec", 1, 600};

struct Limit {
  std::chrono::seconds value{0};
  // "120 s (SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC)", or for a module's own
  // limit "30 s (request_timeout_sec of module wiki)".
  std::string description;
};

// The limit the environment sets. A value that does not start with a whole
// number within the bounds (blanks and a sign before it, anything after its
// digits ignored) is reported: "plr: ignoring
// SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC=5 (not a whole number of seconds
// from 10 to 900); using 120 s".
Limit limitFromEnv(const LimitRule& rule);

// The limit for one module: its registry entry's value (raw JSON text, empty
// when the entry has none) when that is a whole number within the entry's
// bounds, else the environment's, with a report like the one above.
Limit moduleLimit(const LimitRule& rule, std::string_view entryValue, std::string_view module);

}  // namespace plr::mcp
