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

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    const base::DecodedRune d = base::decodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

int strictness(RuleDecision d) {
  switch (d) {
    case RuleDecision::kDeny:
      return 2;
    case RuleDecision::kAsk:
      return 1;
    case RuleDecision::kAllow:
      break;
  }
  return 0;
}

// A pattern people can read at a glance: only * and ? are special, so the
// characters other glob dialects give a meaning are refused rather than
// matched literally against what the writer meant.
base::Status checkPattern(std::string_view what, std::string_view pattern) {
  if (pattern.empty()) return failf("empty {} pattern", what);
  if (base::trimSpace(pattern).size() != pattern.size()) {
    return failf("bad {} pattern {}: white space at either end", what, base::quote(pattern));
  }
  for (const char c : pattern) {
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

base::Result<Rule> decodeRule(const json::value& v) {
  if (!v.is_object()) return failf("want an object, got {}", base::jsonKindName(v));
  static constexpr std::array<std::string_view, 4> kKeys = {"module", "tool", "decision", "note"};
  std::array<std::optional<std::string>, kKeys.size()> found;
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    size_t which = kKeys.size();
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i]) which = i;
    }
    for (size_t i = 0; i < kKeys.size() && which == kKeys.size(); ++i) {
      if (base::equalFoldAscii(key, kKeys[i])) which = i;
    }
    if (which == kKeys.size()) return failf("unknown key {}", base::quote(key));
    auto text = stringMember(member.value(), kKeys[which]);
    if (!text) return fail(text.error());
    found[which] = std::move(*text);
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!found[i]) return failf("missing {}", base::quote(kKeys[i]));
  }
  Rule r;
  r.Module = *found[0];
  r.Tool = *found[1];
  if (auto st = checkPattern("module", r.Module); !st) return fail(st.error());
  if (auto st = checkPattern("tool", r.Tool); !st) return fail(st.error());
  const std::string& decision = *found[2];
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
  return r;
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
  return "deny";
}

std::string rulesPath(const std::string& hostHome) {
  if (std::string set = base::envValue(kRulesVar); !set.empty()) return set;
  return platform::joinPath({hostHome, "approval_rules.json"});
}

base::Result<std::vector<Rule>> parseRules(std::string_view text) {
  auto doc = base::parseJson(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return failf("want an object with \"rules\", got {}", base::jsonKindName(*doc));
  const json::value* list = nullptr;
  for (const auto& member : doc->get_object()) {
    if (!base::equalFoldAscii(member.key(), "rules")) return failf("unknown key {}", base::quote(member.key()));
    if (list == nullptr || member.key() == "rules") list = &member.value();
  }
  if (list == nullptr) return fail("missing \"rules\"");
  if (!list->is_array()) return failf("\"rules\": want a list, got {}", base::jsonKindName(*list));
  std::vector<Rule> rules;
  for (const json::value& entry : list->get_array()) {
    const size_t n = rules.size() + 1;
    auto rule = decodeRule(entry);
    if (!rule) return fail(rule.error().wrap(fmt::format("rule {}", n)));
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].Module == rule->Module && rules[i].Tool == rule->Tool) {
        return failf("rule {}: same module and tool patterns as rule {}", n, i + 1);
      }
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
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
  set.present = true;
  auto rules = parseRules(base::withoutBOM(*text));
  if (!rules) return fail(rules.error().wrap("approval rules " + path));
  set.rules = std::move(*rules);
  return set;
}

bool globMatch(std::string_view pattern, std::string_view text) {
  const std::vector<char32_t> p = runes(pattern);
  const std::vector<char32_t> t = runes(text);
  // The classic linear matcher: on a mismatch, let the last star take one
  // more character and try again from there.
  size_t pi = 0, ti = 0, starP = std::string_view::npos, starT = 0;
  while (ti < t.size()) {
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
  return pi == p.size();
}

std::optional<RuleMatch> matchRule(const RuleSet& set, std::string_view module, std::string_view tool) {
  tool = base::trimSpace(tool);
  const std::string foldedModule = base::toLowerUnicode(module);
  const std::string foldedTool = base::toLowerUnicode(tool);
  std::optional<RuleMatch> best;
  for (size_t i = 0; i < set.rules.size(); ++i) {
    const Rule& r = set.rules[i];
    // Rules that hold or refuse ignore letter case, so that Delete_x cannot
    // pass a rule written for *delete*; allow stays exact, so that a change
    // of case never widens what it lets through.
    const bool matches = r.Decision == RuleDecision::kAllow ? globMatch(r.Module, module) && globMatch(r.Tool, tool)
                                                            : globMatch(base::toLowerUnicode(r.Module), foldedModule) &&
                                                                  globMatch(base::toLowerUnicode(r.Tool), foldedTool);
    if (!matches) continue;
    if (!best || strictness(r.Decision) > strictness(best->rule->Decision)) {
      best = RuleMatch{.index = static_cast<int64_t>(i + 1), .rule = &r};
    }
  }
  return best;
}

void Audit::addTo(json::object& payload) const {
  payload["decided_by"] = decidedBy;
  if (decidedBy == "rule") {
    payload["rule_index"] = ruleIndex;
    payload["rule_note"] = ruleNote;
  }
}

base::Result<Ruling> ruleOnCall(const std::string& path, std::string_view module, std::string_view tool,
                                bool policyHolds) {
  auto set = loadRules(path);
  if (!set) return fail(set.error());
  Ruling ruling{.hold = policyHolds, .audit = {.decidedBy = "policy"}};
  const auto match = matchRule(*set, module, tool);
  if (!match) return ruling;
  ruling.audit = Audit{.decidedBy = "rule", .ruleIndex = match->index, .ruleNote = match->rule->Note};
  switch (match->rule->Decision) {
    case RuleDecision::kAllow:
      ruling.hold = false;
      break;
    case RuleDecision::kAsk:
      ruling.hold = true;
      break;
    case RuleDecision::kDeny:
      ruling.hold = false;
      ruling.refuse = true;
      ruling.refusal = fmt::format("MCP call {} on module {} denied by approval rule {}",
                                   base::quote(base::trimSpace(tool)), base::quote(module), match->index);
      if (!match->rule->Note.empty()) ruling.refusal += ": " + match->rule->Note;
      break;
  }
  return ruling;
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
