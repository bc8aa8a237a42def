/*
 * Turns a JSON rules file into a checked RuleSet and works out from it whether a tool call goes
 * through, waits for a person or is refused. loadRules reads the text and hands it to
 * parseRuleFile, which decodes entry by entry and stops at the first problem, so no half-read set
 * is returned. For a call, evaluate tests one rule, pick ranks the matching ones, and ruleOn lays
 * the winner over the policy's answer. needsDescriptor is meant to be asked before ruleOn, while
 * the annotations are still unknown. A RuleMatch points into its RuleSet, so the set must outlive
 * it.
 */
#include "approvals/rules.h"

#include <fmt/format.h>

#include <array>

#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode_case.h"
#include "platform/platform.h"

namespace plr::approvals {

namespace json = boost::json;
using base::fail;
using base::failf;

namespace {

constexpr const char* kRulesVar = "SOLVANE_OS_V3_APPROVAL_RULES";

// Splits UTF-8 text into code points so that globMatch counts characters, not bytes: "é" is two
// bytes but one entry here, and a single ? covers it. The loop ends only because each decoded rune
// takes at least one byte off the front.
std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const base::DecodedRune d = base::decodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

// A pattern people can read at a glance: only * and ? are special, so the
// characters other glob dialects give a meaning are refused rather than
// matched literally against what the writer meant.
base::Status checkPattern(std::string_view what, std::string_view pattern) {
  if (pattern.empty()) return failf("empty {} pattern", what);
  // evaluate trims the tool name before matching, so a tool pattern such as " read" could not
  // match at all. Refusing it here shows the writer the stray space.
  if (base::trimSpace(pattern).size() != pattern.size()) {
    return failf("bad {} pattern {}: white space at either end", what, base::quote(pattern));
  }
  for (const char c : pattern) {
    // Where char is signed, the bytes of "é" are negative and would count as below 0x20. The cast
    // keeps non-ASCII names out of the control character check.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return failf("bad {} pattern {}: control character", what, base::quote(pattern));
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') {
      return failf("bad {} pattern {}: {} is not allowed (patterns use * and ? only)", what, base::quote(pattern),
                   base::quote(std::string_view(&c, 1)));
    }
  }
  return {};
}

// The value of a string member, named in the error when it is not one.
base::Result<std::string> stringMember(const json::value& v, std::string_view key) {
  if (!v.is_string()) return fail(fmt::format("{}: want a string, got {}", base::quote(key), base::jsonKindName(v)));
  return std::string(v.get_string());
}

// Gives "readOnlyHint, destructiveHint, idempotentHint or openWorldHint" for the error texts. The
// " or " goes before kOpenWorld, so the wording holds only while that hint is last in mcp::kHints.
std::string hintList() {
  std::string names;
  for (const mcp::Hint h : mcp::kHints) {
    if (!names.empty()) names += h == mcp::Hint::kOpenWorld ? " or " : ", ";
    names += mcp::hintName(h);
  }
  return names;
}

// An empty object is refused because a Rule with no hints counts as one without annotations: an
// ask with "annotations": {} would otherwise hold every tool its name patterns match.
base::Result<std::vector<std::pair<mcp::Hint, bool>>> decodeAnnotations(const json::value& v) {
  if (!v.is_object()) return failf("\"annotations\": want an object, got {}", base::jsonKindName(v));
  if (v.get_object().empty()) return fail("\"annotations\": no hints (want " + hintList() + ")");
  std::vector<std::pair<mcp::Hint, bool>> hints;
  for (const auto& member : v.get_object()) {
    const auto hint = mcp::hintNamed(member.key());
    if (!hint) {
      return failf("\"annotations\": unknown hint {} (want {})", base::quote(member.key()), hintList());
    }
    if (!member.value().is_bool()) {
      return failf("\"annotations\": {}: want true or false, got {}", base::quote(member.key()),
                   base::jsonKindName(member.value()));
    }
    hints.emplace_back(*hint, member.value().get_bool());
  }
  return hints;
}

// Turns each member into one condition, the key being the path and the value the glob. Unlike
// checkPattern this lets a pattern begin or end with white space, since argument values are
// compared untrimmed.
base::Result<std::vector<ArgumentCondition>> decodeArguments(const json::value& v) {
  if (!v.is_object()) {
    return failf("\"arguments\": want an object of paths and patterns, got {}", base::jsonKindName(v));
  }
  if (v.get_object().empty()) return fail("\"arguments\": no conditions");
  std::vector<ArgumentCondition> conditions;
  for (const auto& member : v.get_object()) {
    ArgumentCondition c{.path = std::string(member.key())};
    const std::string where = "\"arguments\": " + base::quote(c.path);
    c.members = base::splitString(c.path, '.');
    for (const std::string& m : c.members) {
      // "to.path" splits into "to" and "path"; "a..b" leaves an empty name in the middle and ".a"
      // one in front. As each dot separates, a member whose own name holds a dot cannot be reached
      // by a path.
      if (m.empty()) return fail(where + ": empty member name in the path (members are separated by one \".\")");
      for (const char ch : m) {
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return fail(where + ": control character in the path");
      }
    }
    if (!member.value().is_string()) {
      return failf("{}: want a pattern string, got {}", where, base::jsonKindName(member.value()));
    }
    c.pattern = std::string(member.value().get_string());
    if (c.pattern.empty()) return fail(where + ": empty pattern");
    for (const char ch : c.pattern) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7f) return failf("{}: bad pattern {}: control character", where, base::quote(c.pattern));
      if (ch == '[' || ch == ']' || ch == '{' || ch == '}' || ch == '\\') {
        return failf("{}: bad pattern {}: {} is not allowed (patterns use * and ? only)", where,
                     base::quote(c.pattern), base::quote(std::string_view(&ch, 1)));
      }
    }
    conditions.push_back(std::move(c));
  }
  return conditions;
}

// Sorts the members into slots first and checks them afterwards, so their order in the file does
// not matter. Errors leave out the rule's number, which parseRuleFile puts in front.
base::Result<Rule> decodeRule(const json::value& v) {
  if (!v.is_object()) return failf("want an object, got {}", base::jsonKindName(v));
  // The position here is the slot number used below: 0 to 3 index found, 4 and 5 are kept as
  // pointers, and the first three are required. Reordering the names without changing those
  // numbers would file values under the wrong member.
  static constexpr std::array<std::string_view, 6> kKeys = {"module", "tool",        "decision",
                                                            "note",   "annotations", "arguments"};
  std::array<std::optional<std::string>, 4> found;
  const json::value* annotations = nullptr;
  const json::value* arguments = nullptr;
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    size_t which = kKeys.size();
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i]) which = i;
    }
    // Runs only when no exact name claimed the key. "MODULE" ends at 0 here, while a misspelt
    // "decison" stays at 6 and is refused instead of being dropped unseen.
    for (size_t i = 0; i < kKeys.size() && which == kKeys.size(); ++i) {
      if (base::equalFoldAscii(key, kKeys[i])) which = i;
    }
    if (which == kKeys.size()) return failf("unknown key {}", base::quote(key));
    if (which == 4) {
      annotations = &member.value();
      continue;
    }
    if (which == 5) {
      arguments = &member.value();
      continue;
    }
    auto text = stringMember(member.value(), kKeys[which]);
    if (!text) return fail(text.error());
    found[which] = std::move(*text);
  }
  // Stops before slot 3, since a rule may go without a note.
  for (size_t i = 0; i < 3; ++i) {
    if (!found[i]) return failf("missing {}", base::quote(kKeys[i]));
  }
  Rule r;
  r.Module = *found[0];
  r.Tool = *found[1];
  if (auto st = checkPattern("module", r.Module); !st) return fail(st.error());
  if (auto st = checkPattern("tool", r.Tool); !st) return fail(st.error());
  const std::string& decision = *found[2];
  // Values, unlike keys, are compared with letter case, so "Deny" is an error and not a deny.
  if (decision == "allow") {
    r.Decision = RuleDecision::kAllow;
  } else if (decision == "ask") {
    r.Decision = RuleDecision::kAsk;
  } else if (decision == "deny") {
    r.Decision = RuleDecision::kDeny;
  } else {
    return failf("unknown decision {} (want allow, ask or deny)", base::quote(decision));
  }
  r.Note = found[3].value_or("");
  if (annotations != nullptr) {
    auto hints = decodeAnnotations(*annotations);
    if (!hints) return fail(hints.error());
    r.annotations = std::move(*hints);
  }
  if (arguments != nullptr) {
    auto conditions = decodeArguments(*arguments);
    if (!conditions) return fail(conditions.error());
    r.arguments = std::move(*conditions);
  }
  return r;
}

// Tells pick whether a pattern names just one thing. That holds for allow rules, which match
// letter case exactly, and pick asks it of no others.
bool exactName(std::string_view pattern) { return pattern.find_first_of("*?") == std::string_view::npos; }

// The values at the path's members from v; a list met on the way is looked
// into element by element. missing is set when some branch lacks a member.
void collect(const json::value& v, const std::vector<std::string>& members, size_t at,
             std::vector<const json::value*>& out, bool& missing) {
  // Lists are opened before the path length is checked, so a list at the very end is taken apart
  // too: path "path" on {"path": ["/home/a", "/etc/x"]} yields two strings. An empty list yields
  // nothing and does not set missing.
  if (v.is_array()) {
    for (const json::value& element : v.get_array()) collect(element, members, at, out, missing);
    return;
  }
  if (at == members.size()) {
    // The pointers lead into the caller's arguments and are valid only as long as that document is
    // unchanged.
    out.push_back(&v);
    return;
  }
  const json::value* next = v.is_object() ? v.get_object().if_contains(members[at]) : nullptr;
  if (next == nullptr) {
    missing = true;
    return;
  }
  collect(*next, members, at + 1, out, missing);
}

// Whether the argument condition holds for a rule of this decision, and
// why in words. deny and ask fail closed: a value that is not a string, or
// arguments that are not JSON, match; allow needs every value to be there,
// to be a string and to match.
bool argumentMatches(const ArgumentCondition& c, RuleDecision d, const json::value* args, std::string& why) {
  const std::string what = "argument " + base::quote(c.path);
  if (args == nullptr) {
    why = "the arguments are not JSON";
    return d != RuleDecision::kAllow;
  }
  std::vector<const json::value*> values;
  bool missing = false;
  collect(*args, c.members, 0, values, missing);
  if (d == RuleDecision::kAllow) {
    // Both tests are needed. [{"path": "/tmp/a"}, {"name": "b"}] gives one value and sets missing;
    // an empty list gives no value yet leaves missing false, and the loop below would then accept
    // it.
    if (missing || values.empty()) {
      why = what + " is missing";
      return false;
    }
    for (const json::value* v : values) {
      if (!v->is_string()) {
        why = what + " is a " + std::string(base::jsonKindName(*v)) + ", not a string";
        return false;
      }
      if (!globMatch(c.pattern, v->get_string())) {
        why = what + " " + base::quote(v->get_string()) + " does not match " + base::quote(c.pattern);
        return false;
      }
    }
    why = what + " matches " + base::quote(c.pattern);
    return true;
  }
  // Lower-casing leaves * and ? as they are, so the folded pattern still works as a glob. The
  // error words keep the pattern and value as written.
  const std::string folded = base::toLowerUnicode(c.pattern);
  // One value is enough to match here, whatever the other branches hold, and missing is not
  // consulted. A lone absent member therefore does not trigger a deny or ask.
  for (const json::value* v : values) {
    if (!v->is_string()) {
      why = what + " is a " + std::string(base::jsonKindName(*v)) + ", which a pattern cannot rule out";
      return true;
    }
    if (globMatch(folded, base::toLowerUnicode(v->get_string()))) {
      why = what + " " + base::quote(v->get_string()) + " matches " + base::quote(c.pattern);
      return true;
    }
  }
  why = values.empty() ? what + " is missing" : what + " does not match " + base::quote(c.pattern);
  return false;
}

// For a match, why joins the reasons of all the conditions; for a mismatch it holds just the first
// one that failed.
struct Evaluation {
  bool matches = false;
  std::string why;
};

// Whether the rule matches the call, and why; annotations are consulted
// only when useAnnotations (else a rule that has them does not match).
Evaluation evaluate(const Rule& r, const CallFacts& call, bool useAnnotations) {
  // Only the tool name is trimmed, so " write_note " is judged as "write_note"; the module name is
  // compared as it came.
  const std::string_view tool = base::trimSpace(call.tool);
  // Rules that hold or refuse ignore letter case, so that Delete_x cannot
  // pass a rule written for *delete*; allow stays exact, so that a change
  // of case never widens what it lets through.
  const bool exact = r.Decision == RuleDecision::kAllow;
  const bool moduleOK = exact ? globMatch(r.Module, call.module)
                              : globMatch(base::toLowerUnicode(r.Module), base::toLowerUnicode(call.module));
  if (!moduleOK) return {false, "module " + base::quote(call.module) + " does not match " + base::quote(r.Module)};
  const bool toolOK =
      exact ? globMatch(r.Tool, tool) : globMatch(base::toLowerUnicode(r.Tool), base::toLowerUnicode(tool));
  if (!toolOK) return {false, "tool " + base::quote(tool) + " does not match " + base::quote(r.Tool)};
  std::vector<std::string> reasons{"module and tool match"};
  for (const ArgumentCondition& c : r.arguments) {
    std::string why;
    if (!argumentMatches(c, r.Decision, call.args, why)) return {false, why};
    reasons.push_back(why);
  }
  if (!r.annotations.empty()) {
    // Not matching here makes pick, when told to ignore annotations, rest on rules that do not
    // need them, which needsDescriptor relies on.
    if (!useAnnotations) return {false, "needs the tool's annotations"};
    const mcp::ToolAnnotations none;
    // Without a descriptor the empty ToolAnnotations answers with the protocol's defaults. A tool
    // nobody looked up thus reads as not read-only and matches a rule that wants readOnlyHint
    // false.
    const mcp::ToolAnnotations& a = call.annotations != nullptr ? *call.annotations : none;
    for (const auto& [hint, want] : r.annotations) {
      const bool have = a.value(hint);
      const std::string claim = std::string(mcp::hintName(hint)) + " is " + (have ? "true" : "false") +
                                (a.defaulted(hint) ? " (default: the module claims nothing)" : " (claimed)");
      if (have != want) return {false, claim};
      reasons.push_back(claim);
    }
  }
  return {true, base::joinStrings(reasons, "; ")};
}

// Goes through all the rules once, keeps the first match for each decision, and ranks them only at
// the end. File order therefore settles ties within one decision, never between two.
std::optional<RuleMatch> pick(const RuleSet& set, const CallFacts& call, bool useAnnotations) {
  std::optional<RuleMatch> deny, ask, allow, exactAllow;
  bool firmAsk = false;  // an ask that rests on more than annotations
  for (size_t i = 0; i < set.rules.size(); ++i) {
    const Rule& r = set.rules[i];
    if (!evaluate(r, call, useAnnotations).matches) continue;
    const RuleMatch m{.index = static_cast<int64_t>(i + 1), .rule = &r};
    switch (r.Decision) {
      case RuleDecision::kDeny:
        if (!deny) deny = m;
        break;
      case RuleDecision::kAsk:
        if (!ask) ask = m;
        // An ask is firm if it has no annotations, or has argument conditions beside them. One
        // firm ask anywhere in the file keeps the exact allow from winning, though the rule
        // reported is still the first ask.
        if (r.annotations.empty() || !r.arguments.empty()) firmAsk = true;
        break;
      case RuleDecision::kAllow:
        if (!allow) allow = m;
        // Kept apart from allow because the first allow may be a wildcard: with "*" in rule 1 and
        // the exact names in rule 2, allow is rule 1 and exactAllow is rule 2.
        if (!exactAllow && exactName(r.Module) && exactName(r.Tool)) exactAllow = m;
        break;
    }
  }
  if (deny) return deny;
  // Example: rule 1 asks for any tool with readOnlyHint false and rule 2 allows fs/write by name.
  // Both match, firmAsk stays false, and rule 2 decides with rule 1 named in over. A deny has
  // already returned above.
  if (ask && !firmAsk && exactAllow) {
    exactAllow->over = fmt::format("it names the module and the tool exactly, which outranks rule {} (an ask that "
                                   "rests on annotations alone)",
                                   ask->index);
    return exactAllow;
  }
  if (ask) return ask;
  return allow;
}

}  // namespace

std::string_view decisionName(RuleDecision d) {
  switch (d) {
    case RuleDecision::kAllow:
      return "allow";
    case RuleDecision::kAsk:
      return "ask";
    case RuleDecision::kDeny:
      break;
  }
  // Standing after the switch, this also answers for a value outside the enum, which is then named
  // as the strictest decision.
  return "deny";
}

std::string rulesPath(const std::string& hostHome) {
  if (std::string set = base::envValue(kRulesVar); !set.empty()) return set;
  return platform::joinPath({hostHome, "approval_rules.json"});
}

base::Result<std::chrono::seconds> parseExpiry(std::string_view text) {
  const auto bad = [&] {
    return failf("\"expire_after\": want a whole number of seconds, minutes or hours such as \"30m\" (s, m or h), "
                 "got {}",
                 base::quote(text));
  };
  // Two to ten characters means one to nine digits and a unit. The largest count, 999999999 hours,
  // is about 3.6e12 seconds, so neither the digit loop nor the factors below can overflow int64_t.
  if (text.size() < 2 || text.size() > 10) return bad();
  const std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return bad();
    // For "30m", n goes 3, then 30, and the unit makes it 1800 seconds. Signs, dots and spaces
    // fail the digit test above.
    n = n * 10 + (c - '0');
  }
  if (n == 0) return bad();
  switch (text.back()) {
    case 's':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::seconds(n * 60);
    case 'h':
      return std::chrono::seconds(n * 3600);
    default:
      return bad();
  }
}

base::Result<RuleFile> parseRuleFile(std::string_view text) {
  auto doc = base::parseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("want an object with \"rules\", got {}", base::jsonKindName(*doc));
  const json::value* list = nullptr;
  const json::value* expiry = nullptr;
  for (const auto& member : doc->get_object()) {
    if (base::equalFoldAscii(member.key(), "expire_after")) {
      // The exact spelling wins wherever it stands in the object; if only case variants are there,
      // the first one counts. "rules" below follows the same order.
      if (expiry == nullptr || member.key() == "expire_after") expiry = &member.value();
      continue;
    }
    if (!base::equalFoldAscii(member.key(), "rules")) return failf("unknown key {}", base::quote(member.key()));
    if (list == nullptr || member.key() == "rules") list = &member.value();
  }
  if (list == nullptr) return fail("missing \"rules\"");
  if (!list->is_array()) return failf("\"rules\": want a list, got {}", base::jsonKindName(*list));
  RuleFile file;
  if (expiry != nullptr) {
    if (!expiry->is_string()) return failf("\"expire_after\": want a string, got {}", base::jsonKindName(*expiry));
    auto after = parseExpiry(expiry->get_string());
    if (!after) return fail(after.error());
    file.expireAfter = *after;
  }
  std::vector<Rule>& rules = file.rules;
  for (const json::value& entry : list->get_array()) {
    // Rules are appended only once they are accepted, so the size plus one is this entry's place
    // in the file, as pick counts it later.
    const size_t n = rules.size() + 1;
    auto rule = decodeRule(entry);
    if (!rule) return fail(rule.error().wrap(fmt::format("rule {}", n)));
    // Decision and note are left out of the comparison: the same patterns under ask and deny are
    // an error too, not a contest for the strictest. Patterns may repeat if the conditions differ.
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].Module != rule->Module || rules[i].Tool != rule->Tool) continue;
      const bool plain = rule->annotations.empty() && rule->arguments.empty();
      if (plain && rules[i].annotations.empty() && rules[i].arguments.empty()) {
        return failf("rule {}: same module and tool patterns as rule {}", n, i + 1);
      }
      if (rules[i].annotations == rule->annotations && rules[i].arguments == rule->arguments) {
        return failf("rule {}: same module and tool patterns and conditions as rule {}", n, i + 1);
      }
    }
    rules.push_back(std::move(*rule));
  }
  return file;
}

// Drops expire_after from the result, but a bad one still fails the call because the whole file is
// parsed first.
base::Result<std::vector<Rule>> parseRules(std::string_view text) {
  auto file = parseRuleFile(text);
  if (!file) return fail(file.error());
  return std::move(file->rules);
}

// A tool that claims to be read-only matches nothing in this set, so the policy's own answer
// stands for it. The text has to stay acceptable to parseRuleFile.
std::string_view starterRules() {
  return R"({
  "rules": [
    {
      "module": "*",
      "tool": "*",
      "annotations": {"readOnlyHint": false},
      "decision": "ask",
      "note": "ask before any tool the module does not mark read-only"
    }
  ]
}
)";
}

base::Result<RuleSet> loadRules(const std::string& path) {
  RuleSet set;
  set.path = path;
  auto text = platform::readFile(path);
  if (!text) {
    // The file in the host home is optional; one a setting names is meant
    // to be there, and reading its absence as "no rules" would drop every
    // rule in it.
    if (text.error().isNotFound() && path != base::envValue(kRulesVar)) return set;
    if (text.error().isNotFound()) {
      return failf("approval rules {}: {} names a file that does not exist", path, kRulesVar);
    }
    return fail(text.error().wrap("approval rules " + path));
  }
  if (auto st = platform::checkOwnFile("approval rules", path); !st) return fail(st.error());
  // Tells a file with an empty list from no file at all, as both have no rules.
  set.present = true;
  auto file = parseRuleFile(base::withoutBOM(*text));
  if (!file) return fail(file.error().wrap("approval rules " + path));
  set.rules = std::move(file->rules);
  set.expireAfter = file->expireAfter;
  return set;
}

// Walks both texts once and remembers only the last star. For "a*b*c" on "aXbYbZc", the first star
// takes X, b matches, and the second star takes Y, b and Z before c matches. Without the final c
// the text runs out with c still unmatched, and the result is false.
bool globMatch(std::string_view pattern, std::string_view text) {
  const std::vector<char32_t> p = runes(pattern);
  const std::vector<char32_t> t = runes(text);
  // The classic linear matcher: on a mismatch, let the last star take one
  // more character and try again from there.
  size_t pi = 0, ti = 0, starP = std::string_view::npos, starT = 0;
  while (ti < t.size()) {
    // The star is excluded from the literal comparison, so a * in the text cannot use up a * of
    // the pattern as if it were an ordinary character.
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == t[ti]))) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      starP = pi++;
      starT = ti;
    } else if (starP != std::string_view::npos) {
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Stars left over match the empty rest, as in "read_*" on "read_"; anything else left in the
  // pattern means the text was too short.
  return pi == p.size();
}

std::optional<RuleMatch> matchRule(const RuleSet& set, const CallFacts& call) { return pick(set, call, true); }

std::optional<RuleMatch> matchRule(const RuleSet& set, std::string_view module, std::string_view tool) {
  // An empty object, not null: null stands for arguments that are not JSON and would make argument
  // conditions of deny and ask rules hold. With {} their paths are missing and they do not.
  const json::value none = json::object();
  return matchRule(set, CallFacts{.module = module, .tool = tool, .args = &none});
}

// Lets a caller skip looking the tool up when the answer cannot change. The call's arguments
// should be filled in already, as they take part in both steps.
bool needsDescriptor(const RuleSet& set, const CallFacts& call) {
  bool wanted = false;
  for (const Rule& r : set.rules) {
    if (!r.needsAnnotations()) continue;
    // evaluate turns down a rule with annotations when told not to use them, so a copy without
    // them is tested for its names and arguments.
    Rule byName = r;
    byName.annotations.clear();
    if (evaluate(byName, call, false).matches) wanted = true;
  }
  if (!wanted) return false;
  // A refusal that needs no annotations stands whatever the tool claims.
  const auto known = pick(set, call, false);
  return !(known && known->rule->Decision == RuleDecision::kDeny);
}

// Verdict i belongs to rule i + 1. Several may match; which of them decides is for matchRule to
// say.
std::vector<RuleVerdict> explainRules(const RuleSet& set, const CallFacts& call) {
  std::vector<RuleVerdict> verdicts;
  for (const Rule& r : set.rules) {
    Evaluation e = evaluate(r, call, true);
    verdicts.push_back({.matches = e.matches, .why = std::move(e.why)});
  }
  return verdicts;
}

void Audit::addTo(json::object& payload) const {
  payload["decided_by"] = decidedBy;
  if (decidedBy == "rule") {
    payload["rule_index"] = ruleIndex;
    payload["rule_note"] = ruleNote;
  }
}

// Starts from the policy's answer and replaces it only when a rule matches, so an allow can
// release a call the policy would hold and an ask can hold one it would pass.
Ruling ruleOn(const RuleSet& set, const CallFacts& call, bool policyHolds) {
  Ruling ruling{.hold = policyHolds, .audit = {.decidedBy = "policy"}};
  const auto match = matchRule(set, call);
  if (!match) return ruling;
  // The note is copied, so the Ruling stays valid after the set is gone, as it is when ruleOnCall
  // returns.
  ruling.audit = Audit{.decidedBy = "rule", .ruleIndex = match->index, .ruleNote = match->rule->Note};
  switch (match->rule->Decision) {
    case RuleDecision::kAllow:
      ruling.hold = false;
      break;
    case RuleDecision::kAsk:
      ruling.hold = true;
      break;
    case RuleDecision::kDeny:
      // A refused call does not wait for anyone, even if the policy wanted it held; hold and
      // refuse are never both true here.
      ruling.hold = false;
      ruling.refuse = true;
      ruling.refusal = fmt::format("MCP call {} on module {} denied by approval rule {}",
                                   base::quote(base::trimSpace(call.tool)), base::quote(call.module), match->index);
      if (!match->rule->Note.empty()) ruling.refusal += ": " + match->rule->Note;
      break;
  }
  return ruling;
}

// Reads the file anew on each call, so an edit counts from the next call on. A load error is
// returned in place of a ruling, and the caller must not fall back on policyHolds.
base::Result<Ruling> ruleOnCall(const std::string& path, std::string_view module, std::string_view tool,
                                bool policyHolds) {
  auto set = loadRules(path);
  if (!set) return fail(set.error());
  const json::value none = json::object();
  return ruleOn(*set, CallFacts{.module = module, .tool = tool, .args = &none}, policyHolds);
}

events::Event deniedCallEvent(std::string_view module, std::string_view tool, std::string_view action,
                              const Ruling& ruling) {
  events::Event e{.runId = std::string(events::kMCPRuntimeRun),
                  .type = "mcp.call.denied",
                  .moduleId = std::string(module),
                  .message = "MCP call denied by approval rule."};
  e.payload["tool"] = tool;
  e.payload["action"] = action;
  ruling.audit.addTo(e.payload);
  return e;
}

}  // namespace plr::approvals
