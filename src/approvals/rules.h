// Standing rules: an optional JSON file of ordered entries, each a module
// pattern, a tool pattern (globs with * and ?), a decision (allow, ask or
// deny) and a note. For a tool call the strictest matching decision wins
// (deny over ask over allow); with no matching entry the gate's own
// decision stands. A file that is present but malformed stops every tool
// call: a rule that is silently ignored could let through what it was
// written to stop.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "events/event.h"
#include "mcp/annotations.h"

namespace plr::approvals {

enum class RuleDecision { kAllow, kAsk, kDeny };
std::string_view decisionName(RuleDecision d);

// One condition on the arguments: the values at a path of member names
// ("options.target"; a list on the way is looked into element by element)
// must match a glob pattern.
struct ArgumentCondition {
  std::string path;                  // as written
  std::vector<std::string> members;  // path split at each "."
  std::string pattern;

  friend bool operator==(const ArgumentCondition&, const ArgumentCondition&) = default;
};

struct Rule {
  std::string Module;
  std::string Tool;
  RuleDecision Decision = RuleDecision::kAsk;
  std::string Note;
  // Hints the tool must claim (the protocol's defaults where it claims
  // none), in the order written; empty when the rule has none.
  std::vector<std::pair<mcp::Hint, bool>> annotations;
  // Conditions on the arguments, all of which must hold; empty when none.
  std::vector<ArgumentCondition> arguments;

  bool needsAnnotations() const { return !annotations.empty(); }
};

struct RuleSet {
  std::string path;
  // False when no file is at path: no rules, the gate decides alone.
  bool present = false;
  std::vector<Rule> rules;
  // How long a call the gate holds may wait for a person; none when unset.
  std::optional<std::chrono::seconds> expireAfter;
};

// A rules file's content.
struct RuleFile {
  std::vector<Rule> rules;
  std::optional<std::chrono::seconds> expireAfter;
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
base::Result<RuleFile> parseRuleFile(std::string_view text);
// "<n>s", "<n>m" or "<n>h" with n a whole number from 1 (at most nine
// digits); anything else is an error.
base::Result<std::chrono::seconds> parseExpiry(std::string_view text);

// The text of a starter rules file: one entry that asks before any tool not
// marked read-only.
std::string_view starterRules();

// * matches any run of characters, ? exactly one (a code point); everything
// else matches itself, letter case included.
bool globMatch(std::string_view pattern, std::string_view text);

// A tool call as the rules see it.
struct CallFacts {
  std::string_view module;
  std::string_view tool;
  // The arguments; null when they are not JSON (rules with arguments then
  // hold or refuse, and never allow).
  const boost::json::value* args = nullptr;
  // What the module claims the tool does; null when not looked up. A rule
  // with annotations then reads the protocol's defaults, which assume the
  // worst: callers look the tool up whenever needsDescriptor says so.
  const mcp::ToolAnnotations* annotations = nullptr;
};

struct RuleMatch {
  int64_t index = 0;  // position in the file, counted from 1
  const Rule* rule = nullptr;
  // Why this rule decides rather than a stricter one ("" when it is simply
  // the strictest).
  std::string over;
};
// The rule that decides the call. deny beats everything; then ask; then
// allow, except that an allow rule naming the module and the tool exactly
// (no * or ?) outranks ask rules whose match rests on annotations alone (a
// person's word about one tool outweighs a guess from the module's
// claims). Of equally ranked rules the first in the file. deny and ask rules
// match without regard to letter case (simple Unicode lower-casing of
// patterns, names and argument values); allow rules match exactly.
std::optional<RuleMatch> matchRule(const RuleSet& set, const CallFacts& call);
std::optional<RuleMatch> matchRule(const RuleSet& set, std::string_view module, std::string_view tool);

// Whether deciding the call needs the tool's annotations: some rule with
// annotations matches it by name (and arguments), and no rule that needs
// none refuses it already.
bool needsDescriptor(const RuleSet& set, const CallFacts& call);

// For each rule in file order, whether it matches the call and why (or why
// not), in words.
struct RuleVerdict {
  bool matches = false;
  std::string why;
};
std::vector<RuleVerdict> explainRules(const RuleSet& set, const CallFacts& call);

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
// Rules on the call; policyHolds is the policy's own answer, kept when no
// rule matches.
Ruling ruleOn(const RuleSet& set, const CallFacts& call, bool policyHolds);
// Loads the rules at path and rules on the call by its names.
base::Result<Ruling> ruleOnCall(const std::string& path, std::string_view module, std::string_view tool,
                                bool policyHolds);
// The "mcp.call.denied" event of a refused call, for the run "mcp-runtime".
events::Event deniedCallEvent(std::string_view module, std::string_view tool, std::string_view action,
                              const Ruling& ruling);

}  // namespace plr::approvals
