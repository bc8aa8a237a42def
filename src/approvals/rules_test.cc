/*
 * Checks the rules from file text to final ruling: which files are refused and with what words,
 * how globs and expiry times are read, and which rule wins for a call. Most tests run a table of
 * cases through one public function, with SCOPED_TRACE or a message naming the case that failed.
 * Those that need a file write it to a temporary directory and load it from there, and the test of
 * annotations and arguments builds its RuleSet in memory. Error texts are mostly compared whole,
 * so rewording a message in the code means changing it here too.
 */
#include "approvals/rules.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/platform.h"
#include "support/testing.h"

namespace plr::approvals {
namespace {

using plr::testing::ScopedEnv;
using plr::testing::TempDir;

TEST(RulesTest, BadFilesNameTheProblem) {
  struct Case {
    const char* text;
    // The full text, not a part of it. It starts with "rule 1: " when an entry is at fault and has
    // no prefix when the top level is.
    const char* error;
  } cases[] = {
      {R"([])", R"(want an object with "rules", got array)"},
      {R"({})", R"(missing "rules")"},
      {R"({"rules": {}})", R"("rules": want a list, got object)"},
      {R"({"rules": [], "extra": 1})", R"(unknown key "extra")"},
      {R"({"rules": ["x"]})", "rule 1: want an object, got string"},
      {R"({"rules": [{"module": "a", "tool": "b"}]})", R"(rule 1: missing "decision")"},
      {R"({"rules": [{"tool": "b", "decision": "ask"}]})", R"(rule 1: missing "module")"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "maybe"}]})",
       R"(rule 1: unknown decision "maybe" (want allow, ask or deny))"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "Deny"}]})",
       R"(rule 1: unknown decision "Deny" (want allow, ask or deny))"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask", "decison": "deny"}]})",
       R"(rule 1: unknown key "decison")"},
      {R"({"rules": [{"module": 7, "tool": "b", "decision": "ask"}]})",
       R"(rule 1: "module": want a string, got number)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask", "note": ["x"]}]})",
       R"(rule 1: "note": want a string, got array)"},
      {R"({"rules": [{"module": "", "tool": "b", "decision": "ask"}]})", "rule 1: empty module pattern"},
      {R"({"rules": [{"module": "fs[ab]", "tool": "b", "decision": "ask"}]})",
       R"(rule 1: bad module pattern "fs[ab]": "[" is not allowed (patterns use * and ? only))"},
      {R"({"rules": [{"module": "a", "tool": "read\\*", "decision": "ask"}]})",
       R"(rule 1: bad tool pattern "read\\*": "\\" is not allowed (patterns use * and ? only))"},
      {R"({"rules": [{"module": "a", "tool": " read", "decision": "ask"}]})",
       R"(rule 1: bad tool pattern " read": white space at either end)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask"}, {"module": "a", "tool": "b", "decision": "deny"}]})",
       "rule 2: same module and tool patterns as rule 1"},
      // Conditions on what the tool claims and on its arguments fail
      // closed: every value that could be misread is an error.
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask", "annotations": {"readonlyHint": false}}]})",
       R"(rule 1: "annotations": unknown hint "readonlyHint" (want readOnlyHint, destructiveHint, idempotentHint or openWorldHint))"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask", "annotations": {"readOnlyHint": "false"}}]})",
       R"(rule 1: "annotations": "readOnlyHint": want true or false, got string)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask", "annotations": {}}]})",
       R"(rule 1: "annotations": no hints (want readOnlyHint, destructiveHint, idempotentHint or openWorldHint))"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "ask", "annotations": [false]}]})",
       R"(rule 1: "annotations": want an object, got array)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "deny", "arguments": {"path": 7}}]})",
       R"(rule 1: "arguments": "path": want a pattern string, got number)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "deny", "arguments": {"a..b": "x"}}]})",
       R"(rule 1: "arguments": "a..b": empty member name in the path (members are separated by one "."))"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "deny", "arguments": {"path": "/etc/[a]"}}]})",
       R"(rule 1: "arguments": "path": bad pattern "/etc/[a]": "[" is not allowed (patterns use * and ? only))"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "deny", "arguments": ["path"]}]})",
       R"(rule 1: "arguments": want an object of paths and patterns, got array)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "deny", "arguments": {"p": ""}}]})",
       R"(rule 1: "arguments": "p": empty pattern)"},
      {R"({"rules": [{"module": "a", "tool": "b", "decision": "deny", "arguments": {"p": "x"}},
                     {"module": "a", "tool": "b", "decision": "ask", "arguments": {"p": "x"}}]})",
       "rule 2: same module and tool patterns and conditions as rule 1"},
      {R"({"rules": [], "expire_after": "30 min"})",
       R"("expire_after": want a whole number of seconds, minutes or hours such as "30m" (s, m or h), got "30 min")"},
      {R"({"rules": [], "expire_after": "0s"})",
       R"("expire_after": want a whole number of seconds, minutes or hours such as "30m" (s, m or h), got "0s")"},
      {R"({"rules": [], "expire_after": "1d"})",
       R"("expire_after": want a whole number of seconds, minutes or hours such as "30m" (s, m or h), got "1d")"},
      {R"({"rules": [], "expire_after": "-5m"})",
       R"("expire_after": want a whole number of seconds, minutes or hours such as "30m" (s, m or h), got "-5m")"},
      {R"({"rules": [], "expire_after": 30})", R"("expire_after": want a string, got number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // parseRules is used because it adds no file name to the error. It also reads expire_after,
    // which is why bad expiry values can sit in the same table although its result leaves them
    // out.
    auto rules = parseRules(c.text);
    // An assertion and not an expectation, since there is no error to read on the next line if the
    // text was accepted.
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error().message(), c.error);
  }
  // Here the message comes from the JSON parser, so only the failure is checked.
  EXPECT_FALSE(parseRules("{").has_value());
}

TEST(RulesTest, LoadsAFileOrNoneAndNamesTheFileInErrors) {
  TempDir dir;
  const std::string path = dir / "approval_rules.json";
  // Nothing has been written yet. This path is not the one the setting names, so a missing file
  // gives an empty set and no error.
  auto none = loadRules(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->present);
  EXPECT_TRUE(none->rules.empty());

  // Keys are matched without regard to case; a byte-order mark is dropped.
  ASSERT_TRUE(platform::writeFile(path,
                                  "\xEF\xBB\xBF"
                                  R"({"Rules": [
      {"module": "fs-walk", "tool": "read_*", "decision": "allow", "note": "reading is harmless"},
      {"MODULE": "*", "Tool": "*delete*", "decision": "deny"}]})",
                                  0644)
                  .has_value());
  auto set = loadRules(path);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_TRUE(set->present);
  ASSERT_EQ(set->rules.size(), 2u);
  // Both entries load although the file spells its keys "Rules", "MODULE" and "Tool", which shows
  // that case is ignored at the top level and inside an entry.
  EXPECT_EQ(set->rules[0].Module, "fs-walk");
  EXPECT_EQ(set->rules[0].Note, "reading is harmless");
  EXPECT_EQ(set->rules[1].Decision, RuleDecision::kDeny);
  // The second entry has no note and reads as the empty string, not as an error.
  EXPECT_EQ(set->rules[1].Note, "");

  // The same path is overwritten, and the next load has to see the new text, because loadRules
  // keeps nothing from the first.
  ASSERT_TRUE(platform::writeFile(path, R"({"rules": [{"module": "a"}]})", 0644).has_value());
  auto bad = loadRules(path);
  ASSERT_FALSE(bad.has_value());
  // Three layers make up this text: the path from loadRules, "rule 1" from parseRuleFile and the
  // problem from decodeRule.
  EXPECT_EQ(bad.error().message(), "approval rules " + path + ": rule 1: missing \"tool\"");

  {
    // The spaces around the value check that it is trimmed before use. The host home plays no part
    // while the setting has a value.
    ScopedEnv env("SOLVANE_OS_V3_APPROVAL_RULES", "  /elsewhere/rules.json  ");
    EXPECT_EQ(rulesPath("/host"), "/elsewhere/rules.json");
  }
  // Declared after the inner block, so the earlier override has ended. With no value set,
  // rulesPath must fall back to the file in the host home.
  ScopedEnv env("SOLVANE_OS_V3_APPROVAL_RULES", nullptr);
  EXPECT_EQ(rulesPath("/host"), platform::joinPath({"/host", "approval_rules.json"}));
}

// A rules file the setting names must exist: read as "no rules", its deny
// rules would be gone without a word. The default file stays optional.
TEST(RulesTest, AMissingFileThatTheSettingNamesIsAnError) {
  TempDir dir;
  const std::string named = dir / "named.json";
  const std::string fallback = dir / "approval_rules.json";
  // loadRules compares its path with the setting, so the padding matters: if the two places
  // trimmed differently, the path would not be recognised as the named one and the missing file
  // would pass as no rules.
  ScopedEnv env("SOLVANE_OS_V3_APPROVAL_RULES", " " + named + " ");
  ASSERT_EQ(rulesPath(dir.path()), named);
  auto missing = loadRules(rulesPath(dir.path()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "approval rules " + named + ": SOLVANE_OS_V3_APPROVAL_RULES names a file that does not exist");
  // policyHolds is false, so a set wrongly taken as empty would let this call through. The error
  // has to reach the caller instead of a ruling.
  auto ruling = ruleOnCall(named, "wiki", "search", false);
  ASSERT_FALSE(ruling.has_value());
  EXPECT_EQ(ruling.error().message(), missing.error().message());
  // Another missing path is just no rules.
  auto absent = loadRules(fallback);
  // The setting still names the other file here, so what counts is whether this path is the named
  // one, not whether the setting has a value.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->present);

  ASSERT_TRUE(platform::writeFile(named, R"({"rules": []})", 0644).has_value());
  auto present = loadRules(named);
  ASSERT_TRUE(present.has_value());
  // An empty list still counts as present, unlike the absent file above.
  EXPECT_TRUE(present->present);
}

// Covers the edges of the matcher: a star that takes nothing, two stars in a row, a star that has
// to give way and try again, and text left over after the pattern ends. "é" is two bytes in UTF-8,
// so its case fails if ? is matched against bytes.
TEST(RulesTest, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"read_*", "read_file", true},
      {"read_*", "read_", true},
      {"read_*", "Read_file", false},
      {"?", "", false},
      {"?", "é", true},
      {"fs-?alk", "fs-walk", true},
      {"*delete*", "bulk_delete_now", true},
      {"*delete*", "delet", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"**x", "x", true},
  };
  // "exact" on "exactly" fails at the l: the pattern is used up and there is no star to fall back
  // on. "**x" on "x" passes because both stars take nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    EXPECT_EQ(globMatch(c.pattern, c.text), c.match);
  }
}

TEST(RulesTest, StrictestMatchWinsAndTheRulingSaysWhy) {
  TempDir dir;
  const std::string path = dir / "rules.json";
  // The rules overlap on purpose. "write_note" on fs-actions matches rules 1, 3 and 4, and
  // "bulk_delete" matches rules 1 and 2, so the cases show the ranking and not merely a single
  // match.
  ASSERT_TRUE(platform::writeFile(path, R"({"rules": [
      {"module": "fs-*", "tool": "*", "decision": "allow", "note": "files are fine"},
      {"module": "fs-actions", "tool": "*delete*", "decision": "deny", "note": "never delete"},
      {"module": "*", "tool": "write_*", "decision": "ask", "note": "look first"},
      {"module": "fs-actions", "tool": "write_note", "decision": "ask", "note": "second ask"}]})",
                                  0644)
                  .has_value());
  struct Case {
    const char* module;
    const char* tool;
    // What the gate would do without rules. Each case that a rule decides sets it to differ from
    // the expected outcome, so an ignored rule shows up as a failure.
    bool policyHolds;
    bool hold, refuse;
    // The payload as compact JSON. For the policy it holds decided_by alone, with no rule_index of
    // 0 and no empty note.
    const char* audit;
  } cases[] = {
      // No rule matches: the policy's answer stands.
      {"keybox", "get", true, true, false, R"({"decided_by":"policy"})"},
      {"wiki", "search", false, false, false, R"({"decided_by":"policy"})"},
      // allow lets a held call through.
      {"fs-walk", "list", true, false, false, R"({"decided_by":"rule","rule_index":1,"rule_note":"files are fine"})"},
      // ask beats allow, and the first of two asks is named.
      {"fs-actions", " write_note ", false, true, false,
       R"({"decided_by":"rule","rule_index":3,"rule_note":"look first"})"},
      // deny beats everything.
      {"fs-actions", "bulk_delete", false, false, true,
       R"({"decided_by":"rule","rule_index":2,"rule_note":"never delete"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "/" + c.tool);
    // The file is loaded again for every case, which takes the whole path from disk to ruling.
    // Spaces around " write_note " must not keep it from matching "write_*".
    auto ruling = ruleOnCall(path, c.module, c.tool, c.policyHolds);
    ASSERT_TRUE(ruling.has_value());
    EXPECT_EQ(ruling->hold, c.hold);
    EXPECT_EQ(ruling->refuse, c.refuse);
    boost::json::object payload;
    ruling->audit.addTo(payload);
    EXPECT_EQ(base::encodeCompact(payload), c.audit);
  }
  auto denied = ruleOnCall(path, "fs-actions", "bulk_delete", false);
  // The note follows the rule number after a colon, so the person who wrote the rule can tell the
  // caller why.
  EXPECT_EQ(denied->refusal,
            R"(MCP call "bulk_delete" on module "fs-actions" denied by approval rule 2: never delete)");
  const events::Event e = deniedCallEvent("fs-actions", "bulk_delete", "delete_files", *denied);
  EXPECT_EQ(e.runId, "mcp-runtime");
  EXPECT_EQ(e.type, "mcp.call.denied");
  EXPECT_EQ(e.moduleId, "fs-actions");
  EXPECT_EQ(e.message, "MCP call denied by approval rule.");
  // The keys come out in alphabetical order, although deniedCallEvent puts in "tool" first and
  // "action" second.
  EXPECT_EQ(
      base::encodeCompact(e.payload),
      R"({"action":"delete_files","decided_by":"rule","rule_index":2,"rule_note":"never delete","tool":"bulk_delete"})");

  // deny and ask ignore letter case; allow does not, so that a change of
  // case can never widen what it lets through.
  ASSERT_TRUE(platform::writeFile(path, R"({"rules": [
      {"module": "fs-walk", "tool": "read_*", "decision": "allow"},
      {"module": "*", "tool": "*delete*", "decision": "deny", "note": "never delete"},
      {"module": "keybox", "tool": "*", "decision": "ask"},
      {"module": "*", "tool": "Export_É*", "decision": "ask"}]})",
                                  0644)
                  .has_value());
  struct CaseCase {
    const char* module;
    const char* tool;
    bool policyHolds;
    bool hold, refuse;
    // Zero is free to mean this because rules count from 1 and an Audit made for the policy leaves
    // ruleIndex at 0.
    int64_t rule;  // 0: the policy decided
  } caseCases[] = {
      {"fs-actions", "Delete_x", false, false, true, 2},
      {"FS-Actions", "BULK_DELETE", false, false, true, 2},
      {"KeyBox", "get", false, true, false, 3},
      {"KEYBOX", "Delete_it", false, false, true, 2},
      {"wiki", "export_éa", false, true, false, 4},
      {"fs-walk", "read_file", true, false, false, 1},
      {"fs-walk", "Read_file", true, true, false, 0},
      {"FS-Walk", "read_file", true, true, false, 0},
  };
  // "Read_file" and "FS-Walk" differ from rule 1 only in case, so the allow does not apply and the
  // policy's hold stays. "KEYBOX" with "Delete_it" matches both the ask and the deny, and the deny
  // wins. "export_éa" needs É lowered as well, which ASCII folding would not do.
  for (const CaseCase& c : caseCases) {
    SCOPED_TRACE(std::string(c.module) + "/" + c.tool);
    auto ruling = ruleOnCall(path, c.module, c.tool, c.policyHolds);
    ASSERT_TRUE(ruling.has_value());
    EXPECT_EQ(ruling->hold, c.hold);
    EXPECT_EQ(ruling->refuse, c.refuse);
    EXPECT_EQ(ruling->audit.ruleIndex, c.rule);
  }

  // A malformed file stops every call.
  ASSERT_TRUE(platform::writeFile(path, "{\"rules\": [", 0644).has_value());
  auto broken = ruleOnCall(path, "wiki", "search", false);
  ASSERT_FALSE(broken.has_value());
  // Only the start is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(broken.error().message().starts_with("approval rules " + path + ": ")) << broken.error().message();
}

TEST(RulesTest, ExpiryForms) {
  struct Case {
    const char* text;
    // The largest accepted value has nine digits; with the unit it fills the ten characters that
    // parseExpiry allows.
    int64_t seconds;
  } cases[] = {{"1s", 1}, {"30m", 1800}, {"2h", 7200}, {"999999999s", 999999999}};
  for (const Case& c : cases) {
    auto after = parseExpiry(c.text);
    ASSERT_TRUE(after.has_value()) << c.text;
    EXPECT_EQ(after->count(), c.seconds) << c.text;
  }
  // "m" and "1" are too short, and "1000000000s" is too long at eleven characters. "1s " fails
  // because its last character is the space, leaving "1s" to be read as digits.
  for (const char* bad : {"", "m", "1", "1M", "1.5h", "1000000000s", " 1s", "1s "}) {
    EXPECT_FALSE(parseExpiry(bad).has_value()) << bad;
  }
  auto file = parseRuleFile(R"({"rules": [], "Expire_After": "5m"})");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // 5 minutes are 5 * 60 = 300 seconds; the key is matched here in another letter case.
  EXPECT_EQ(file->expireAfter, std::chrono::seconds(300));
  // Leaving the member out gives no limit at all, which differs from a limit of zero, a value that
  // cannot be written.
  EXPECT_FALSE(parseRuleFile(R"({"rules": []})")->expireAfter.has_value());
}

// Rules that look at what the tool claims and at its arguments, as the gate
// meets them.
TEST(RulesTest, AnnotationsAndArgumentsDecide) {
  auto file = parseRuleFile(R"({"rules": [
      {"module": "*", "tool": "*", "annotations": {"readOnlyHint": false}, "decision": "ask", "note": "look first"},
      {"module": "fs", "tool": "write", "decision": "allow", "note": "mine"},
      {"module": "fs", "tool": "*", "arguments": {"path": "/etc/*"}, "decision": "deny", "note": "not /etc"},
      {"module": "fs", "tool": "copy", "arguments": {"to.path": "/tmp/*"}, "decision": "allow"},
      {"module": "net", "tool": "get", "arguments": {"url": "https://*"}, "decision": "ask", "note": "web"},
      {"module": "net", "tool": "*", "decision": "allow"}]})");
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // Built by hand, so no file or setting takes part. matchRule hands back pointers into this set,
  // which lives until the end of the test.
  const RuleSet set{.present = true, .rules = file->rules};
  mcp::ToolAnnotations readOnly;
  // Slot 0 has to be the read-only hint, as the first case expects rule 1 not to match once it is
  // claimed true.
  readOnly.claimed[0] = true;
  const mcp::ToolAnnotations none;
  struct Case {
    const char* module;
    const char* tool;
    const char* args;  // nullptr: not JSON
    const mcp::ToolAnnotations* annotations;
    int64_t rule;  // 0: no rule decides
    // Expected when the annotations have not been looked up yet. Rule 1 fits every name, so this
    // is true except where rule 3 refuses the call without needing them.
    bool needsDescriptor;
  } cases[] = {
      // A tool that claims to be read-only passes the starter rule; one that
      // claims nothing is taken at the protocol's defaults and asked about.
      {"wiki", "search", "{}", &readOnly, 0, true},
      {"wiki", "search", "{}", &none, 1, true},
      // A person's allow for exactly this tool outranks an ask that rests on
      // annotations alone, but not a deny.
      {"fs", "write", R"({"path": "/home/a"})", &none, 2, true},
      {"fs", "write", R"({"path": "/ETC/passwd"})", &none, 3, false},
      // Lists are looked into element by element: one match refuses.
      {"fs", "write", R"({"path": ["/home/a", "/etc/x"]})", &none, 3, false},
      // A value that is not a string cannot be ruled out by a deny pattern.
      {"fs", "write", R"({"path": {"p": "/etc"}})", &none, 3, false},
      {"fs", "write", R"({"path": 7})", &none, 3, false},
      // Arguments that are not JSON cannot be ruled out either.
      {"fs", "write", nullptr, &none, 3, false},
      // A missing member matches no pattern.
      {"fs", "write", R"({"other": "/etc/x"})", &none, 2, true},
      // allow needs every value present, a string and matching.
      {"fs", "copy", R"({"to": {"path": "/tmp/a"}})", &none, 4, true},
      {"fs", "copy", R"({"to": [{"path": "/tmp/a"}, {"path": "/tmp/b"}]})", &none, 4, true},
      {"fs", "copy", R"({"to": [{"path": "/tmp/a"}, {"path": "/home/b"}]})", &none, 1, true},
      {"fs", "copy", R"({"to": [{"path": "/tmp/a"}, {"name": "b"}]})", &none, 1, true},
      {"fs", "copy", R"({"to": {"path": 1}})", &none, 1, true},
      {"fs", "copy", R"({"to": []})", &none, 1, true},
      // An ask on arguments is the person's own and is not outranked; ask
      // rules ignore letter case also in argument values.
      {"net", "get", R"({"url": "HTTPS://x"})", &readOnly, 5, true},
      {"net", "get", R"({"url": "file:///x"})", &readOnly, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "/" + c.tool + " " + (c.args != nullptr ? c.args : "(not JSON)"));
    // Declared outside the if because CallFacts keeps only a pointer; the parsed value has to live
    // until both checks are done.
    std::optional<boost::json::value> args;
    if (c.args != nullptr) args = base::parseJson(c.args).value();
    const CallFacts call{.module = c.module,
                         .tool = c.tool,
                         .args = args ? &*args : nullptr,
                         .annotations = c.annotations};
    const auto match = matchRule(set, call);
    // For fs/copy with two paths under /tmp, rule 4 matches and, naming both parts exactly,
    // outranks rule 1. If one path is under /home, or the list is empty, rule 4 drops out and the
    // ask of rule 1 decides.
    EXPECT_EQ(match ? match->index : 0, c.rule);
    CallFacts unseen = call;
    // needsDescriptor is asked before a tool is looked up, so it must give its answer without the
    // annotations the case holds.
    unseen.annotations = nullptr;
    EXPECT_EQ(needsDescriptor(set, unseen), c.needsDescriptor);
  }
  // The explanation names each rule's reason.
  const boost::json::value args = base::parseJson(R"({"path": "/etc/x"})").value();
  const auto verdicts = explainRules(set, {.module = "fs", .tool = "write", .args = &args, .annotations = &none});
  // One verdict for each rule, matching or not, so verdicts[2] speaks for rule 3.
  ASSERT_EQ(verdicts.size(), 6u);
  EXPECT_TRUE(verdicts[0].matches);
  // The reason also tells a default from a claim: the module said nothing about the tool, and the
  // hint still reads false.
  EXPECT_EQ(verdicts[0].why, "module and tool match; readOnlyHint is false (default: the module claims nothing)");
  EXPECT_EQ(verdicts[2].why, R"(module and tool match; argument "path" "/etc/x" matches "/etc/*")");
  EXPECT_FALSE(verdicts[4].matches);
  // The module is tested first, so the tool and url conditions of this rule are not mentioned.
  EXPECT_EQ(verdicts[4].why, R"(module "fs" does not match "net")");
}

// Parses the starter text with the same code as a real file, so a change that breaks its syntax or
// turns the ask into another decision is noticed here.
TEST(RulesTest, StarterRulesAskBeforeAnyToolNotMarkedReadOnly) {
  auto file = parseRuleFile(starterRules());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_EQ(file->rules.size(), 1u);
  EXPECT_EQ(file->rules[0].Decision, RuleDecision::kAsk);
  // The hint must be false: true would ask about the tools that claim to be read-only and pass
  // those that claim nothing.
  EXPECT_EQ(file->rules[0].annotations, (std::vector<std::pair<mcp::Hint, bool>>{{mcp::Hint::kReadOnly, false}}));
}

}  // namespace
}  // namespace plr::approvals
