// Standing rules: an optional JSON file of ordered entries, each a module
// pattern, a tool pattern (globs with * and ?), a decision (allow, ask or
// deny) and a note. For a tool call the strictest matching decision wins
// (deny over ask over allow); with no matching entry the gate's own
// decision stands. A file that is present but malformed stops every tool
// call: a rule that is silently ignored could let through what it was
// written to stop.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/event.h"

namespace plr::approvals {

enum class RuleDecision { kAllow, kAsk, kDeny };
std::string_view decisionName(RuleDecision d);

struct Rule {
  std::string Module;
  std::string Tool;
  RuleDecision Decision = RuleDecision::kAsk;
  std::string Note;
};

struct RuleSet {
  std::string path;
  // False when no file is at path: no rules, the gate decides alone.
  bool present = false;
  std::vector<Rule> rules;
};

// $SOLVANE_OS_V3_APPROVAL_RULES, else "approval_rules.json" in the host home.
std::string rulesPath(const std::string& hostHome);
// Reads the rules at path; a missing file is an empty, absent set, unless
// path is the one SOLVANE_OS_V3_APPROVAL_RULES names: then it is the error
// "approval rules <path>: SOLVANE_OS_V3_APPROVAL_RULES names a file that does
// not exist". Every other problem is an error "approval rules <path>:
// <problem>".
base::Result<RuleSet> loadRules(const std::string& path);
// The rules of a file's text; errors name the problem only.
base::Result<std::vector<Rule>> parseRules(std::string_view text);

// * matches any run of characters, ? exactly one (a code point); everything
// else matches itself, letter case included.
bool globMatch(std::string_view pattern, std::string_view text);

struct RuleMatch {
  int64_t index = 0;  // position in the file, counted from 1
  const Rule* rule = nullptr;
};
// The strictest rule matching the module and the trimmed tool name; of
// equally strict ones the first in the file. deny and ask rules match
// without regard to letter case (simple Unicode lower-casing of patterns and
// names); allow rules match exactly.
std::optional<RuleMatch> matchRule(const RuleSet& set, std::string_view module, std::string_view tool);

// What decided a call or an approval, as the event payload keys
// "decided_by" ("policy", "rule" or "person"), and for a rule "rule_index"
// and "rule_note".
struct Audit {
  std::string decidedBy;
  int64_t ruleIndex = 0;
  std::string ruleNote;

  void addTo(boost::json::object& payload) const;
};

// What the standing rules make of a tool call the gate's policy has judged.
struct Ruling {
  bool hold = false;    // the call waits for a person
  bool refuse = false;  // the call is denied outright
  Audit audit;
  std::string refusal;  // the error a refused call fails with
};
// Loads the rules at path and rules on the call; policyHolds is the
// policy's own answer, kept when no rule matches.
base::Result<Ruling> ruleOnCall(const std::string& path, std::string_view module, std::string_view tool,
                                bool policyHolds);
// The "mcp.call.denied" event of a refused call, for the run "mcp-runtime".
events::Event deniedCallEvent(std::string_view module, std::string_view tool, std::string_view action,
                              const Ruling& ruling);

}  // namespace plr::approvals
