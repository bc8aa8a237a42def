/*
 * Resolves a time limit in two layers: the environment's value, or the rule's fallback when that
 * is unset or unusable, and then a module's own value when it is usable. Both range checks include
 * their end points. Each layer builds the description from the setting that supplied the number,
 * and rejected values pass through one process-wide, mutex-guarded set of lines already printed.
 */
#include "mcp/limits.h"

#include <charconv>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/env.h"
#include "base/json.h"
#include "base/strings.h"

namespace plr::mcp {

namespace {

// Each distinct complaint once per process.
void reportOnce(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard lock(mu);
  // The whole text is the key, so the same setting with a different bad value is reported again.
  if (!said.insert(line).second) return;
  const std::string text = "plr: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string describe(std::chrono::seconds value, std::string_view source) {
  return fmt::format("{} s ({})", value.count(), source);
}

}  // namespace

Limit limitFromEnv(const LimitRule& rule) {
  const std::string value = base::envValue(std::string(rule.variable).c_str());
  Limit limit{rule.fallback, describe(rule.fallback, rule.variable)};
  if (value.empty()) return limit;
  const std::optional<int64_t> n = base::leadingInteger(value);
  if (!n || *n < rule.min || *n > rule.max) {
    reportOnce(fmt::format("ignoring {}={} (not a whole number of seconds from {} to {}); using {} s", rule.variable,
                           value, rule.min, rule.max, rule.fallback.count()));
    return limit;
  }
  limit.value = std::chrono::seconds(*n);
  limit.description = describe(limit.value, rule.variable);
  return limit;
}

Limit moduleLimit(const LimitRule& rule, std::string_view entryValue, std::string_view module) {
  // Resolved before the entry is looked at, so a bad environment value is reported even when the
  // module's own limit wins.
  Limit fromEnv = limitFromEnv(rule);
  if (entryValue.empty()) return fromEnv;
  auto v = base::parseJson(entryValue);
  // The type test must precede get_int64; 30.0 and "30" in quotes fail it.
  if (v && v->is_int64() && v->get_int64() >= rule.entryMin && v->get_int64() <= rule.entryMax) {
    const std::chrono::seconds value(v->get_int64());
    return Limit{value, describe(value, fmt::format("{} of module {}", rule.registryKey, module))};
  }
  reportOnce(fmt::format("ignoring {}={} of module {} (not a whole number of seconds from {} to {}); using {}",
                         rule.registryKey, entryValue, module, rule.entryMin, rule.entryMax, fromEnv.description));
  return fromEnv;
}

}  // namespace plr::mcp
