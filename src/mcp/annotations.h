// What a module says a tool does: the protocol's four behaviour hints and a
// display title. They are the module's claims, not facts this program has
// checked; a hint the module leaves out takes the protocol's default, which
// assumes the worst (not read-only, destructive, not idempotent, reaching
// the outside world).
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.h"

namespace plr::mcp {

enum class Hint { kReadOnly, kDestructive, kIdempotent, kOpenWorld };
inline constexpr std::array<Hint, 4> kHints = {Hint::kReadOnly, Hint::kDestructive, Hint::kIdempotent,
                                               Hint::kOpenWorld};
// "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint".
std::string_view hintName(Hint h);
// The hint of that name, exactly as the protocol spells it.
std::optional<Hint> hintNamed(std::string_view name);
// The protocol's value of a hint the module leaves out.
bool hintDefault(Hint h);

struct ToolAnnotations {
  // The descriptor's "title", else the annotations' own "title"; empty when
  // neither is a string.
  std::string title;
  // Each hint as the module sent it; empty when absent or not true/false.
  std::array<std::optional<bool>, 4> claimed{};

  // The hint as the module claims it, or the protocol's default.
  bool value(Hint h) const;
  bool defaulted(Hint h) const { return !claimed[static_cast<size_t>(h)].has_value(); }

  // {"title"?, "readOnlyHint"?, ...}: what the module sent, the title cut to
  // 200 characters; what a held call records.
  boost::json::object toClaims() const;
  // {"title", "readOnlyHint", ..., "defaulted": [names]}: every hint with the
  // defaults in place.
  boost::json::object toShown() const;
  // "title \"Inspect\"; readOnlyHint true, destructiveHint true (default),
  // ...": one line for people, the title quoted only when present.
  std::string describe() const;

  friend bool operator==(const ToolAnnotations&, const ToolAnnotations&) = default;
};

// The annotations of a tool descriptor (its raw object).
ToolAnnotations annotationsOf(const ToolDescriptor& tool);
// The annotations a held call recorded (toClaims' form).
ToolAnnotations annotationsFromClaims(const boost::json::object& claims);

// The SHA-256 of the descriptor as the module sent it (compact): what a held
// call is pinned to when its tool was looked at.
std::string descriptorDigest(const ToolDescriptor& tool);

// Said wherever annotations are shown.
inline constexpr std::string_view kClaimsNote = "the module's claims, not checked by plr";

}  // namespace plr::mcp
