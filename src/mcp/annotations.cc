/*
 * Turns a tool descriptor's raw JSON into hints and a title, and renders them for records, display
 * and text. Both readers go through readHints, which fills only the hints that were sent as
 * booleans. Gaps stay empty in the struct, and defaults are applied on output by value(), so a
 * claimed value can still be told from an assumed one.
 */
#include "mcp/annotations.h"

#include <boost/json/array.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace plr::mcp {

namespace json = boost::json;

namespace {

constexpr size_t kTitleLimit = 200;

// Counts decoded characters but cuts at a byte offset, so a multi-byte character is not split: 200
// two-byte characters keep all 400 bytes.
std::string cutTitle(std::string_view s) {
  size_t at = 0;
  for (size_t n = 0; n < kTitleLimit && at < s.size(); ++n) {
    at += static_cast<size_t>(base::decodeRune(s.substr(at)).size);
  }
  return std::string(s.substr(0, at));
}

// The hints and title of an object shaped like the protocol's annotations.
void readHints(const json::object& o, ToolAnnotations& a) {
  for (const Hint h : kHints) {
    if (const json::value* v = o.if_contains(hintName(h)); v != nullptr && v->is_bool()) {
      a.claimed[static_cast<size_t>(h)] = v->get_bool();
    }
  }
}

}  // namespace

std::string_view hintName(Hint h) {
  switch (h) {
    case Hint::kReadOnly:
      return "readOnlyHint";
    case Hint::kDestructive:
      return "destructiveHint";
    case Hint::kIdempotent:
      return "idempotentHint";
    case Hint::kOpenWorld:
      break;
  }
  return "openWorldHint";
}

std::optional<Hint> hintNamed(std::string_view name) {
  for (const Hint h : kHints) {
    if (hintName(h) == name) return h;
  }
  return std::nullopt;
}

bool hintDefault(Hint h) { return h == Hint::kDestructive || h == Hint::kOpenWorld; }

bool ToolAnnotations::value(Hint h) const { return claimed[static_cast<size_t>(h)].value_or(hintDefault(h)); }

json::object ToolAnnotations::toClaims() const {
  json::object o;
  if (!title.empty()) o["title"] = cutTitle(title);
  for (const Hint h : kHints) {
    // Tests whether a claim is present, not its value, so a claimed false is recorded too.
    if (const auto& v = claimed[static_cast<size_t>(h)]) o[hintName(h)] = *v;
  }
  return o;
}

json::object ToolAnnotations::toShown() const {
  json::object o;
  // Unlike toClaims, the title is written uncut, and even when empty.
  o["title"] = title;
  json::array defaults;
  for (const Hint h : kHints) {
    o[hintName(h)] = value(h);
    if (defaulted(h)) defaults.emplace_back(hintName(h));
  }
  o["defaulted"] = std::move(defaults);
  o["note"] = kClaimsNote;
  return o;
}

std::string ToolAnnotations::describe() const {
  std::string text;
  if (!title.empty()) text = "title " + base::quote(title) + "; ";
  for (const Hint h : kHints) {
    // kReadOnly comes first in kHints, so it alone gets no separator; reordering kHints would
    // misplace the commas.
    if (h != Hint::kReadOnly) text += ", ";
    text += std::string(hintName(h)) + (value(h) ? " true" : " false");
    if (defaulted(h)) text += " (default)";
  }
  return text;
}

ToolAnnotations annotationsOf(const ToolDescriptor& tool) {
  ToolAnnotations a;
  // An empty raw becomes JSON null, which fails the object check below just as malformed text
  // does: no claims, no title.
  auto whole = tool.raw.empty() ? base::Result<json::value>(json::value()) : base::parseJson(tool.raw);
  if (!whole || !whole->is_object()) return a;
  const json::object& o = whole->get_object();
  const json::value* ann = o.if_contains("annotations");
  if (ann != nullptr && ann->is_object()) readHints(ann->get_object(), a);
  // An empty descriptor title counts as missing: "" here with "T" in the annotations gives "T".
  if (const json::value* t = o.if_contains("title"); t != nullptr && t->is_string() && !t->get_string().empty()) {
    a.title = std::string(t->get_string());
  } else if (ann != nullptr && ann->is_object()) {
    if (const json::value* at = ann->get_object().if_contains("title"); at != nullptr && at->is_string()) {
      a.title = std::string(at->get_string());
    }
  }
  return a;
}

ToolAnnotations annotationsFromClaims(const json::object& claims) {
  ToolAnnotations a;
  readHints(claims, a);
  if (const json::value* t = claims.if_contains("title"); t != nullptr && t->is_string()) {
    a.title = std::string(t->get_string());
  }
  return a;
}

// Hashes the raw bytes, so even a different key order changes the digest.
std::string descriptorDigest(const ToolDescriptor& tool) { return base::sha256Hex(tool.raw); }

}  // namespace plr::mcp
