/*
 * Runs tool calls through the gate as a user would, against real fixture module processes, and
 * then reads the event log to see what was recorded. A call goes from argument text through the
 * parser, the rules and the policy to printed lines; a held call is then granted or denied and
 * resumed by the id taken from its printed line. Counts of events in a run serve as proof that a
 * refused step wrote nothing. The process environment is shared by the tests, so it is cleared
 * before each gate test, and a test that sets a variable unsets it again.
 */
#include "ops/tool_calls.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <optional>

#include "approvals/ledger.h"
#include "approvals/rules.h"
#include "approvals/service.h"
#include "base/json.h"
#include "base/sha256.h"
#include "platform/platform.h"

namespace plr::ops {
namespace {

// Gives each test its own home, host home and event store under a fresh temporary directory, so
// runs, rules files and module links of one test are not seen by the next.
class GateTest : public ::testing::Test {
 protected:
  // With no rules file, calls to "keybox" are held by the policy and calls to "notes" run
  // directly; the tests depend on that difference. All three names lead to the same fixture
  // program, so what differs between them comes from the name or the environment.
  void SetUp() override {
    root_ = platform::makeTempDir("plr-gate-").value();
    ctx_.home = root_ + "/home";
    ctx_.hostHome = root_ + "/host";
    ctx_.eventStore = std::make_shared<const events::Store>(*events::Store::New(ctx_.home));
    ASSERT_TRUE(platform::mkdirAll(ctx_.home + "/bin", 0755).has_value());
    for (const char* name : {"keybox", "notes", "broken"}) {
      const std::string link = ctx_.home + "/bin/solvane-mcp-" + std::string(name);
#ifdef _WIN32
      // Links need privileges on Windows; a copy named like an installed module.
      ASSERT_TRUE(platform::writeFile(link + ".exe", platform::readFile(PLR_FIXTURE_MODULE).value(), 0755));
#else
      ASSERT_EQ(symlink(PLR_FIXTURE_MODULE, link.c_str()), 0);
#endif
    }
    // Variables inherited from the shell that starts the tests would change the outcome: a set
    // SOLVANE_OS_V3_MCP_APPROVED, for example, would let held calls run at once. They are also
    // cleared here in case an earlier test stopped at a failed assertion before its own cleanup.
    for (const char* v : {"SOLVANE_OS_PORTABLE_ROOT", "SOLVANE_OS_MODULE_REGISTRY", "SOLVANE_OS_V3_MCP_APPROVED",
                          "SOLVANE_OS_HOME", "SOLVANE_MCP_CHAT_BACKEND", "PLR_FIXTURE_MODE",
                          "SOLVANE_OS_V3_APPROVAL_RULES"}) {
      (void)platform::unsetEnv(v);
    }
    (void)platform::setEnv("SOLVANE_OS_V3_NO_HOST_MCP", "1");
  }
  // Removes the files only; variables a test has set stay set unless the test unsets them or SetUp
  // clears them.
  void TearDown() override { (void)platform::removeAll(root_); }

  // Reads the log afresh at each call, so a vector fetched earlier does not show events appended
  // later; tests fetch again after each step.
  std::vector<events::Event> events(const std::string& runId) {
    auto l = ctx_.eventStore->List(runId);
    EXPECT_TRUE(l.ok());
    return l.events;
  }
  // The call's lines as the command line prints them, one per line.
  std::string call(const std::string& module, const std::string& tool, const std::string& args,
                   std::istream* in = nullptr) {
    // Arguments are parsed before the module is looked up, as two separate steps, so bad argument
    // text is reported even when the module does not exist. Both kinds of failure become text
    // starting with "error: " and without a final newline, which sets them apart from printed
    // lines.
    auto raw = toolArgumentsFromText(args, in);
    if (!raw) return "error: " + raw.error().message();
    auto lines = callMCPToolCapture(ctx_, module, tool, *raw);
    if (!lines) return "error: " + lines.error().message();
    std::string out;
    for (const std::string& line : *lines) out += line + '\n';
    return out;
  }

  // The approval id of a held call's one printed line,
  // "approval_required\t<approval_id>\n".
  static std::string heldApprovalId(const std::string& printed) {
    // The text between the tab and the final newline. For "approval_required\tapr_x_1\n" the tab
    // is at 17 and the size is 26, so 26 - 17 - 2 = 7 characters are taken: "apr_x_1". The text
    // must be that of a held call, which most callers assert first by its prefix.
    const size_t tab = printed.find('\t');
    return printed.substr(tab + 1, printed.size() - tab - 2);
  }

  std::string root_;
  appContext ctx_;
};

// Covers the path with no approval: the text items come back one per line, and the request is
// logged in the run that direct calls share.
TEST_F(GateTest, DirectCallPrintsTextItemsAndRecordsTheRequest) {
  EXPECT_EQ(call("notes", "mixed", ""), "first\nsecond\n");
  // An error result still prints its text and succeeds.
  EXPECT_EQ(call("notes", "fail", "{}"), "tool failed\n");
  // Two events for two calls: a direct call logs its request and nothing on completion, not even
  // when the tool reports an error.
  auto ev = events("mcp-runtime");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, "mcp.call.requested");
  EXPECT_EQ(ev[0].moduleId, "notes");
  EXPECT_EQ(ev[0].agentId, "");
  // The payload is compared as one string, so an extra or missing key fails too. The encoder puts
  // keys in sorted order, which is why "action" comes first although the gate sets "tool" before
  // it.
  EXPECT_EQ(base::encodeCompact(ev[0].payload),
            R"({"action":"mcp_call","decided_by":"policy","mode":"direct","tool":"mixed"})");
  // The module lookup fails before the gate is asked, so the error is that of the lookup.
  EXPECT_EQ(call("nosuch", "x", ""), "error: MCP module \"nosuch\" not found");
}

// The fixture's "echo" tool hands its arguments back, so the printed line shows what the parser
// passed on.
TEST_F(GateTest, ArgumentTextRules) {
  // A byte order mark followed by blanks only: the mark must be dropped before trimming, or the
  // text would not count as blank and become {}. The case that uses this file also has a space
  // after "@", which is trimmed from the path.
  const std::string bom = root_ + "/bom.json";
  ASSERT_TRUE(platform::writeFile(bom, "\xEF\xBB\xBF  \n ", 0644).has_value());
  const std::string file = root_ + "/args.json";
  // The line break and blanks inside the JSON vanish on the way to the module, but "b" stays ahead
  // of "a", which shows that the text was compacted and not rebuilt from a parsed object.
  ASSERT_TRUE(platform::writeFile(file, "\xEF\xBB\xBF {\"b\": [1, 2],\n \"a\": \"<x>\"} ", 0644).has_value());
  // An input of "" is an empty stream and yields {}, whereas no input at all means a null stream,
  // for which "@-" is an error. The optional keeps these two apart.
  struct Case {
    std::string args, want;
    std::optional<std::string> input = std::nullopt;  // standard input
  } cases[] = {
      {"", "{}\n"},
      {"   ", "{}\n"},
      {"@ " + bom, "{}\n"},
      // The text is sent as written, not re-encoded.
      {"@" + file, "{\"b\":[1,2],\"a\":\"<x>\"}\n"},
      {"[1, \"two\"]", "[1,\"two\"]\n"},
      {"@" + root_ + "/missing.json",
       "error: read JSON args " + root_ + "/missing.json: open " + root_ + "/missing.json: No such file or directory"},
      {"{oops", "error: invalid JSON args: invalid JSON: syntax error"},
      // "@-": standard input to its end, so that a secret stays off the
      // command line; "-" alone is no JSON, as before.
      {"@-", "{\"value\":\"s3cret\"}\n", "\xEF\xBB\xBF {\"value\":\"s3cret\"}\r\n"},
      {" @- ", "{}\n", ""},
      {"@-", "error: invalid JSON args: invalid JSON: syntax error", "{\"value\": \"s3"},
      {"@-", "error: JSON args from standard input (@-) cannot be read here"},
      {"-", "error: invalid JSON args: invalid JSON: syntax error", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::istringstream in(c.input.value_or(""));
    const std::string got = call("notes", "echo", c.args, c.input ? &in : nullptr);
    // For text that is not JSON only the start of the message is compared, which leaves the parser
    // free to word the detail after it.
    if (c.want.starts_with("error: invalid JSON args")) {
      EXPECT_TRUE(got.starts_with("error: invalid JSON args: invalid JSON")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Looks at the environment from both ends: first as a started module reports it, then as the exact
// list moduleEnv returns.
TEST_F(GateTest, ModulesGetTheModuleEnvironment) {
  (void)platform::setEnv("SOLVANE_OS_CLI_SHELL", "bash");
  (void)platform::setEnv("SOLVANE_MCP_CHAT_BACKEND", "local");
  // The shell is set to "bash" beforehand to show that the module's entry overrides an inherited
  // value, while the chat backend is set to "local" to show that an inherited value there is kept.
  const std::string out = call("notes", "env", R"({"prefix":"SOLVANE_"})");
  (void)platform::unsetEnv("SOLVANE_OS_CLI_SHELL");
  // The last entry for a name is what the module sees.
  auto valueOf = [&](const std::string& name) {
    // The scan does not stop at the first match, so a later entry of the same name replaces an
    // earlier one. "<unset>" tells a missing name from one with an empty value.
    std::string v = "<unset>";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name + "=")) v = line.substr(name.size() + 1);
    }
    return v;
  };
  EXPECT_EQ(valueOf("SOLVANE_OS_CLI_SHELL"), "powershell");
  EXPECT_EQ(valueOf("SOLVANE_OS_CLI_ENCODING"), "utf-8");
  EXPECT_EQ(valueOf("SOLVANE_OS_WINDOWS_SHELL"), "powershell");
  EXPECT_EQ(valueOf("SOLVANE_OS_HOME"), ctx_.hostHome);
  EXPECT_EQ(valueOf("SOLVANE_MCP_CHAT_BACKEND"), "local");
  // The host home has no modules/registry.json yet, and moduleEnv adds the entry only when that
  // file exists.
  EXPECT_EQ(valueOf("SOLVANE_OS_MODULE_REGISTRY"), "<unset>");

  // Now the file exists and the chat backend is unset, so both remaining gaps get filled.
  ASSERT_TRUE(platform::mkdirAll(ctx_.hostHome + "/modules", 0755).has_value());
  ASSERT_TRUE(platform::writeFile(ctx_.hostHome + "/modules/registry.json", "{}", 0644).has_value());
  (void)platform::unsetEnv("SOLVANE_MCP_CHAT_BACKEND");
  const std::vector<std::string> env = moduleEnv(ctx_);
  // The order is part of the check: the shell entries come first, then home, registry and chat
  // backend as moduleEnv adds them.
  EXPECT_EQ(env, (std::vector<std::string>{
                     "SOLVANE_OS_CLI_SHELL=powershell", "SOLVANE_OS_CLI_ENCODING=utf-8",
                     "SOLVANE_OS_WINDOWS_SHELL=powershell", "SOLVANE_OS_HOME=" + ctx_.hostHome,
                     "SOLVANE_OS_MODULE_REGISTRY=" + platform::joinPath({ctx_.hostHome, "modules", "registry.json"}),
                     "SOLVANE_MCP_CHAT_BACKEND=workforce"}));
}

// Follows one held call through its whole life: hold, early resume, grant, run, second attempt,
// second grant. The event count after each step shows which steps wrote to the log.
TEST_F(GateTest, HeldCallIsResumedOncePerGrant) {
  const std::string printed = call("keybox", "echo", R"({"name":"token","n":15})");
  ASSERT_TRUE(printed.starts_with("approval_required\tapr_run_mcp_keybox_")) << printed;
  const std::string approvalId = heldApprovalId(printed);
  // The approval id contains the run id, so the log of the held call can be found from the printed
  // line alone.
  const std::string runId = approvals::RunIDFromApprovalID(approvalId);
  // mcp.keybox.mcp_call (19 bytes) + the reason (50 bytes).
  EXPECT_EQ(approvalId, "apr_" + runId + "_69");
  // The request itself, then the approval.required event that the approval service adds for it.
  auto ev = events(runId);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, "mcp.call.requested");
  EXPECT_EQ(ev[0].agentId, "human");
  EXPECT_EQ(ev[0].approvalId, approvalId);
  EXPECT_EQ(ev[0].message, "MCP call is waiting for human approval.");
  // The executable the call was held for: the fixture behind the link.
  boost::json::object pins = ev[0].payload.at("pins").as_object();
  // The pins hold a path and digests that depend on the machine and the build, so they are checked
  // one by one below and taken out before the fixed text is compared.
  ev[0].payload.erase("pins");
  // "n" precedes "name" only because this encoder sorts the parsed payload; the log keeps the text
  // as given, as the resumed call's output shows further down.
  EXPECT_EQ(base::encodeCompact(ev[0].payload),
            R"({"action":"mcp_call","args":{"n":15,"name":"token"},"decided_by":"policy","tool":"echo"})");
#ifdef _WIN32
  // Windows has copies of the fixture in place of links.
  EXPECT_EQ(pins.at("binary_path").as_string(), *platform::realPath(ctx_.home + "/bin/solvane-mcp-keybox.exe"));
#else
  EXPECT_EQ(pins.at("binary_path").as_string(), *platform::realPath(PLR_FIXTURE_MODULE));
#endif
  EXPECT_EQ(pins.at("binary_sha256").as_string(), base::sha256Hex(*platform::readFile(PLR_FIXTURE_MODULE)));
  // Only the length is checked: a SHA-256 digest in hexadecimal has 64 digits.
  EXPECT_EQ(pins.at("entry_sha256").as_string().size(), 64u);
  EXPECT_EQ(ev[1].type, "approval.required");
  EXPECT_EQ(base::encodeCompact(ev[1].payload),
            R"({"action":"mcp.keybox.mcp_call","decided_by":"policy","status":"pending"})");
  // A held call is recorded in a run of its own and leaves no trace among the direct calls.
  EXPECT_TRUE(events("mcp-runtime").empty());

  auto early = resumeMCPApproval(ctx_, approvalId);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "approval has not been granted");
  // A resume refused for want of a grant writes nothing, so the call can still be granted and run
  // later.
  EXPECT_EQ(events(runId).size(), 2u);

  const auto svc = approvals::NewService(ctx_.eventStore);
  ASSERT_TRUE(svc.Approve(approvalId).has_value());
  auto lines = resumeMCPApproval(ctx_, approvalId);
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  // The arguments in the order they were given.
  EXPECT_EQ(*lines, std::vector<std::string>{R"({"name":"token","n":15})"});
  ev = events(runId);
  // Requested, approval required, granted, resumed, completed.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[3].type, "mcp.call.resumed");
  EXPECT_EQ(ev[3].agentId, "human");
  EXPECT_EQ(ev[3].approvalId, approvalId);
  EXPECT_EQ(ev[4].type, "mcp.call.completed");
  EXPECT_EQ(base::encodeCompact(ev[4].payload), R"({"output_lines":1,"protocol_version":"2024-11-05","tool":"echo"})");

  // The grant is used: the call does not run again until it is granted again.
  auto again = resumeMCPApproval(ctx_, approvalId);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("approval \"" + approvalId + "\" was already used at "))
      << again.error().message();
  EXPECT_TRUE(again.error().message().ends_with("; approve it again to run it again"));
  EXPECT_EQ(events(runId).size(), 5u);
  // A new grant on the same id allows one more run, with no need to hold the call again.
  ASSERT_TRUE(svc.Approve(approvalId).has_value());
  ASSERT_TRUE(resumeMCPApproval(ctx_, approvalId).has_value());
  EXPECT_FALSE(resumeMCPApproval(ctx_, approvalId).has_value());
  // The second round adds three events (granted, resumed, completed) to the five, and the refused
  // third attempt adds none.
  EXPECT_EQ(events(runId).size(), 8u);
}

// The ways around the gate that were found, each of which must now run
// nothing: the fixture logs every request it receives.
TEST_F(GateTest, MadeUpIdsAndUsedGrantsRunNothing) {
  const std::string log = root_ + "/wire.log";
  (void)platform::setEnv("PLR_FIXTURE_LOG", log);
  // Counts the quoted method name in the fixture's log. A log that was never created reads as
  // empty text and counts as 0, which is the expected result when no module was started.
  auto toolCalls = [&] {
    const std::string text = platform::readFile(log).value_or("");
    size_t n = 0;
    for (size_t at = text.find("\"tools/call\""); at != std::string::npos; at = text.find("\"tools/call\"", at + 1)) ++n;
    return n;
  };
  const std::string approvalId = heldApprovalId(call("keybox", "write_note", R"({"name":"prod","text":"s3cr3t"})"));
  const std::string runId = approvals::RunIDFromApprovalID(approvalId);
  const auto svc = approvals::NewService(ctx_.eventStore);
  // The real approval is denied first, so that no valid grant exists in the run and a call that
  // ran could only have done so through the made-up id.
  ASSERT_TRUE(svc.Deny(approvalId, "no").has_value());
  // An id of the same run that was never asked for.
  const std::string madeUp = "apr_" + runId + "_1";
  // Approve wants a recorded request for approval under this very id; naming an existing run is
  // not enough.
  auto grant = svc.Approve(madeUp);
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error().message(), "approvals: approval \"" + madeUp + "\" not found");
  auto resumed = resumeMCPApproval(ctx_, madeUp);
  ASSERT_FALSE(resumed.has_value());
  // The refusal names the approval that does hold the call, so a person with a mistyped id can
  // find the right one.
  EXPECT_EQ(resumed.error().message(), "approvals: approval \"" + madeUp + "\" not found; the call of run " + runId +
                                           " is held by approval \"" + approvalId + "\"");
  // The same id written into the log by hand is still not the call's.
  ASSERT_TRUE(ctx_.eventStore->Append({.runId = runId, .type = "approval.required", .approvalId = madeUp}));
  // With both events in the log the made-up id now looks asked for and granted, and the refusal
  // changes accordingly. It still fails because the mcp.call.requested event carries the id the
  // gate gave it, and no requested call carries this one.
  ASSERT_TRUE(ctx_.eventStore->Append({.runId = runId, .type = "approval.granted", .approvalId = madeUp}));
  resumed = resumeMCPApproval(ctx_, madeUp);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), "no pending MCP call found for approval");
  (void)platform::unsetEnv("PLR_FIXTURE_LOG");
  EXPECT_EQ(toolCalls(), 0u);
  // Claiming the grant would have logged mcp.call.resumed even if the module had then failed to
  // start, so its absence shows that the refusal came earlier.
  for (const events::Event& e : events(runId)) EXPECT_NE(e.type, "mcp.call.resumed");
}

// A grant is for the executable the call was held for: a file replaced or
// a registry entry changed after the hold refuses the resume, names what
// changed and uses nothing; put back, the same grant runs the call.
TEST_F(GateTest, ResumeRunsOnlyOnThePinnedExecutable) {
  // A real copy and not a link, because the test changes the file's bytes and must leave the
  // shared fixture program alone.
  const std::string exe = ctx_.home + "/bin/solvane-mcp-pinned" + std::string(platform::exeSuffix());
  const std::string original = platform::readFile(PLR_FIXTURE_MODULE).value();
  ASSERT_TRUE(platform::writeFile(exe, original, 0755).has_value());
  ASSERT_TRUE(platform::mkdirAll(ctx_.hostHome, 0755).has_value());
  // The "ask" rule holds every tool of this module, whatever the policy would decide for it.
  ASSERT_TRUE(platform::writeFile(approvals::rulesPath(ctx_.hostHome),
                                  R"({"rules": [{"module": "pinned", "tool": "*", "decision": "ask"}]})", 0644)
                  .has_value());
  const std::string held = call("pinned", "echo", R"({"a":1})");
  ASSERT_TRUE(held.starts_with("approval_required\t")) << held;
  const std::string approvalId = heldApprovalId(held);
  ASSERT_TRUE(approvals::NewService(ctx_.eventStore).Approve(approvalId).has_value());
  const std::string runId = approvals::RunIDFromApprovalID(approvalId);

  // One added byte changes the digest while the path stays the same, so this checks the pin on the
  // content.
  ASSERT_TRUE(platform::writeFile(exe, original + "x", 0755).has_value());
  auto changed = resumeMCPApproval(ctx_, approvalId);
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("the file now has SHA-256"), std::string::npos) << changed.error().message();
  // Requested, approval required and granted. The pins are compared before the grant is claimed,
  // which is why the refused resume leaves the grant unused.
  EXPECT_EQ(events(runId).size(), 3u);
#ifndef _WIN32
  // The module's name now leads to another file.
  ASSERT_TRUE(platform::removeAll(exe).has_value());
  // The other file has exactly the original bytes, so the digest still matches and only the pinned
  // path can refuse the resume.
  const std::string other = root_ + "/other-module";
  ASSERT_TRUE(platform::writeFile(other, original, 0755).has_value());
  ASSERT_EQ(symlink(other.c_str(), exe.c_str()), 0);
  changed = resumeMCPApproval(ctx_, approvalId);
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("; it is now " + *platform::realPath(other)), std::string::npos)
      << changed.error().message();
  // The link has to go before the original is written back, so that the name leads to a file at
  // the pinned path again.
  ASSERT_TRUE(platform::removeAll(exe).has_value());
#endif
  ASSERT_TRUE(platform::writeFile(exe, original, 0755).has_value());
  auto lines = resumeMCPApproval(ctx_, approvalId);
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  // The three earlier events plus resumed and completed: the grant survived both refusals and is
  // used now.
  EXPECT_EQ(events(runId).size(), 5u);

  // A registry entry whose environment changed after the hold.
  const std::string registry = root_ + "/registry.json";
  // Writes a registry with one module whose variable A has the given value. The path goes through
  // the JSON encoder because a Windows path contains backslashes that must be escaped. An ASSERT
  // in here leaves only the lambda, not the test.
  auto writeRegistry = [&](const std::string& value) {
    ASSERT_TRUE(platform::writeFile(registry, R"({"installed": {"regmod": {"binary_path": )" +
                                                  base::encodeCompact(boost::json::string(exe)) +
                                                  R"(, "requires_approval": true, "env": {"A": ")" + value + R"("}}}})",
                                    0644)
                    .has_value());
  };
  writeRegistry("1");
  (void)platform::setEnv("SOLVANE_OS_MODULE_REGISTRY", registry);
  const std::string entryHeld = call("regmod", "get", "{}");
  ASSERT_TRUE(entryHeld.starts_with("approval_required\t")) << entryHeld;
  const std::string entryId = heldApprovalId(entryHeld);
  ASSERT_TRUE(approvals::NewService(ctx_.eventStore).Approve(entryId).has_value());
  // Only A changes, from "1" to "2"; the executable and its path stay as they were, so the refusal
  // must come from the pin on the registry entry.
  writeRegistry("2");
  changed = resumeMCPApproval(ctx_, entryId);
  (void)platform::unsetEnv("SOLVANE_OS_MODULE_REGISTRY");
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().message().find("its registry entry (path, start arguments or environment) changed"),
            std::string::npos)
      << changed.error().message();
}

// No record, no call: a call whose request cannot be appended to the log
// does not reach the module, held or not.
TEST_F(GateTest, CallWhoseRecordCannotBeWrittenDoesNotRun) {
  const std::string log = root_ + "/wire.log";
  (void)platform::setEnv("PLR_FIXTURE_LOG", log);
  // Failure to write is brought about by putting plain files where the store needs directories,
  // which needs no special permissions.
  const std::string runs = ctx_.eventStore->runsDir();
  ASSERT_TRUE(platform::mkdirAll(runs, 0755).has_value());
  // The run of direct calls cannot be made.
  ASSERT_TRUE(platform::writeFile(runs + "/mcp-runtime", "", 0644).has_value());
  const std::string direct = call("notes", "mixed", "");
  EXPECT_TRUE(direct.starts_with("error: record the call: ")) << direct;
  // No run can be made at all.
  ASSERT_TRUE(platform::removeAll(runs).has_value());
  // A held call gets a new run id containing the current time, so its directory cannot be blocked
  // by name as "mcp-runtime" was; the parent of all runs is blocked instead.
  ASSERT_TRUE(platform::writeFile(runs, "", 0644).has_value());
  const std::string held = call("keybox", "write_note", R"({"a":1})");
  EXPECT_TRUE(held.starts_with("error: record the held call: ")) << held;
  (void)platform::unsetEnv("PLR_FIXTURE_LOG");
  // Searches for the tool call itself, so a module that was merely started would not fail the
  // test. A log that does not exist counts as empty.
  EXPECT_EQ(platform::readFile(log).value_or("").find("tools/call"), std::string::npos);
}

// Sends the same arguments once directly and once through hold, grant and resume, and compares
// what reached the module.
TEST_F(GateTest, HeldCallReplaysTheArgumentTextItWasGiven) {
  // Numbers no double holds, key order, a surrogate without its partner:
  // the resumed call sends what the direct call sends.
  const std::string args =
      "{\"n\": 1e400, \"s\":\"\\ud800\",\n \"big\":123456789012345678901234567890,\"z\":1,\"a\":\"<&>\"}";
  // The form on the wire: the blanks and the line break are gone and <, & and > are escaped, while
  // the numbers, the lone surrogate and the key order are as written.
  const std::string wire =
      R"({"n":1e400,"s":"\ud800","big":123456789012345678901234567890,"z":1,"a":"\u003c\u0026\u003e"})";
  const std::string log = root_ + "/wire.log";
  (void)platform::setEnv("PLR_FIXTURE_LOG", log);
  // The fixture logs every line it receives; the tools/call ones matter.
  auto callLines = [&] {
    std::vector<std::string> calls;
    std::istringstream in(platform::readFile(log).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"tools/call\"") != std::string::npos) calls.push_back(line);
    }
    return calls;
  };
  (void)platform::setEnv("SOLVANE_OS_V3_MCP_APPROVED", "1");
  // Pre-approval makes the policy's hold on "keybox" fall away, which gives a direct call to the
  // same module and tool as a reference.
  EXPECT_FALSE(call("keybox", "echo", args).starts_with("error:"));
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_APPROVED");
  const std::vector<std::string> direct = callLines();
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_NE(direct[0].find("\"arguments\":" + wire + ",\"_meta\":"), std::string::npos) << direct[0];

  const std::string printed = call("keybox", "echo", args);
  ASSERT_TRUE(printed.starts_with("approval_required\t")) << printed;
  const std::string approvalId = heldApprovalId(printed);
  const std::string runId = approvals::RunIDFromApprovalID(approvalId);
  // Reads the log file as text, because a parsed event could no longer show how the numbers and
  // keys were written.
  const std::string logged = platform::readFile(ctx_.eventStore->logPath(runId)).value_or("");
  EXPECT_NE(logged.find("\"args\":" + wire + ","), std::string::npos) << logged;
  // A person is shown the very text the resume will send.
  auto shown = approvals::Show(*ctx_.eventStore, approvalId);
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->argsText, wire);
  ASSERT_TRUE(approvals::NewService(ctx_.eventStore).Approve(approvalId).has_value());
  auto lines = resumeMCPApproval(ctx_, approvalId);
  (void)platform::unsetEnv("PLR_FIXTURE_LOG");
  ASSERT_TRUE(lines.has_value()) << lines.error().message();
  const std::vector<std::string> both = callLines();
  ASSERT_EQ(both.size(), 2u);
  // The whole line is compared and not only the arguments, so the resumed request differs from the
  // direct one in nothing at all.
  EXPECT_EQ(both[1], direct[0]);
}

// Held calls as an older plr logged them: the call and its resumes name no
// approval and carry no pins; a grant recorded then still allows one
// resume.
TEST_F(GateTest, ResumeFailuresAreRecordedOrRefused) {
  // The id has the outer shape of an approval id but is rejected as invalid, which is a different
  // answer from that for an unknown approval.
  auto bad = resumeMCPApproval(ctx_, "apr_sentinel_1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid approval id");

  // Writes a held call by hand and grants it, which makes three events: the given request, an
  // approval.required and the grant. The request has neither approval id nor pins, unlike those
  // the gate writes.
  auto holdAsBefore = [&](const std::string& run, events::Event call) {
    ASSERT_TRUE(ctx_.eventStore->Append(std::move(call)).has_value());
    events::Event req{.runId = run, .type = "approval.required", .approvalId = "apr_" + run + "_1"};
    req.payload["action"] = "mcp.m.mcp_call";
    ASSERT_TRUE(ctx_.eventStore->Append(std::move(req)).has_value());
    ASSERT_TRUE(approvals::NewService(ctx_.eventStore).Approve("apr_" + run + "_1").has_value());
  };
  // A granted approval without a usable request.
  holdAsBefore("run_x", {.runId = "run_x", .type = "mcp.call.requested", .moduleId = "notes"});
  auto none = resumeMCPApproval(ctx_, "apr_run_x_1");
  ASSERT_FALSE(none.has_value());
  // The logged request names a module but no tool, so there is nothing to run, and the grant does
  // not help.
  EXPECT_EQ(none.error().message(), "no pending MCP call found for approval");

  // The module fails to start: the failure is recorded with its text.
  events::Event req{.runId = "run_y", .type = "mcp.call.requested", .moduleId = "broken"};
  req.payload["tool"] = "echo";
  holdAsBefore("run_y", req);
  (void)platform::setEnv("PLR_FIXTURE_MODE", "exit");
  auto failed = resumeMCPApproval(ctx_, "apr_run_y_1");
  (void)platform::unsetEnv("PLR_FIXTURE_MODE");
  ASSERT_FALSE(failed.has_value());
  auto ev = events("run_y");
  // Three events from the setup, then resumed and failed. The resume is recorded before the module
  // is started, so a failed start uses the grant too.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[3].type, "mcp.call.resumed");
  EXPECT_EQ(ev[4].type, "mcp.call.failed");
  // The recorded message is the same text the caller got, so the cause can be read later from the
  // log alone.
  EXPECT_EQ(ev[4].message, failed.error().message());

  // The module has gone from the registry since the call was held.
  ASSERT_TRUE(approvals::NewService(ctx_.eventStore).Approve("apr_run_y_1").has_value());
  ASSERT_TRUE(platform::removeAll(ctx_.home + "/bin/solvane-mcp-broken" + std::string(platform::exeSuffix())));
  auto gone = resumeMCPApproval(ctx_, "apr_run_y_1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "MCP module \"broken\" not found");
  // The five earlier events and the new grant. The module is looked up before the grant is
  // claimed, so this failure adds no event and leaves the grant unused.
  EXPECT_EQ(events("run_y").size(), 6u);
}

// The value has blanks around it on purpose: " 1 " must count as "1".
TEST_F(GateTest, ApprovedEnvironmentOpensTheGate) {
  (void)platform::setEnv("SOLVANE_OS_V3_MCP_APPROVED", " 1 ");
  EXPECT_EQ(call("keybox", "echo", R"({"a":1})"), "{\"a\":1}\n");
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_APPROVED");
  auto ids = ctx_.eventStore->RunIDs();
  ASSERT_TRUE(ids.has_value());
  // A pre-approved call returns from the gate before any request is written, so not even the run
  // of direct calls is created.
  EXPECT_TRUE(ids->empty());
}

TEST_F(GateTest, StandingRulesAllowAskAndDeny) {
  ASSERT_TRUE(platform::mkdirAll(ctx_.hostHome, 0755).has_value());
  const std::string rules = approvals::rulesPath(ctx_.hostHome);
  // The patterns show both wildcards: "ech?" matches "echo" and "no*" matches "notes". Rules are
  // numbered from 1 in refusals and events, so the deny rule is number 3.
  ASSERT_TRUE(platform::writeFile(rules, R"({"rules": [
      {"module": "keybox", "tool": "ech?", "decision": "allow", "note": "echo is harmless"},
      {"module": "no*", "tool": "mixed", "decision": "ask", "note": "look first"},
      {"module": "*", "tool": "fail*", "decision": "deny", "note": "never fails"}]})",
                                  0644)
                  .has_value());

  // allow: a call the policy would hold runs at once.
  EXPECT_EQ(call("keybox", "echo", R"({"a":1})"), "{\"a\":1}\n");
  // deny: refused before any module starts, also when calls are pre-approved.
  const std::string refusal = R"(error: MCP call "fail" on module "notes" denied by approval rule 3: never fails)";
  EXPECT_EQ(call("notes", "fail", "{}"), refusal);
  (void)platform::setEnv("SOLVANE_OS_V3_MCP_APPROVED", "1");
  EXPECT_EQ(call("notes", "fail", "{}"), refusal);
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_APPROVED");
  auto runtime = events("mcp-runtime");
  // One request from the allowed call and one denial for each of the two refused calls; the
  // pre-approved attempt is logged like the other.
  ASSERT_EQ(runtime.size(), 3u);
  EXPECT_EQ(runtime[0].type, "mcp.call.requested");
  EXPECT_EQ(base::encodeCompact(runtime[0].payload),
            R"({"action":"mcp_call","decided_by":"rule","mode":"direct","rule_index":1,"rule_note":"echo is harmless","tool":"echo"})");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(runtime[i].type, "mcp.call.denied");
    EXPECT_EQ(runtime[i].moduleId, "notes");
    EXPECT_EQ(runtime[i].message, "MCP call denied by approval rule.");
    EXPECT_EQ(base::encodeCompact(runtime[i].payload),
              R"({"action":"mcp_call","decided_by":"rule","rule_index":3,"rule_note":"never fails","tool":"fail"})");
  }

  // ask: a call the policy would let through is held.
  const std::string printed = call("notes", "mixed", "");
  ASSERT_TRUE(printed.starts_with("approval_required\tapr_run_mcp_notes_")) << printed;
  const std::string approvalId = heldApprovalId(printed);
  const std::string runId = approvals::RunIDFromApprovalID(approvalId);
  // mcp.notes.mcp_call (18 bytes) + the policy's reason (50 bytes).
  EXPECT_EQ(approvalId, "apr_" + runId + "_68");
  auto ev = events(runId);
  ASSERT_EQ(ev.size(), 2u);
  ev[0].payload.erase("pins");
  // The call was given empty text, which the parser turned into {}, and that is what is held and
  // logged.
  EXPECT_EQ(base::encodeCompact(ev[0].payload),
            R"({"action":"mcp_call","args":{},"decided_by":"rule","rule_index":2,"rule_note":"look first","tool":"mixed"})");
  // The policy asked for no approval here and so has no reason to offer; the gate supplies its own
  // fixed sentence, whose 50 characters are also counted in the id.
  EXPECT_EQ(ev[1].message, "MCP call requires human approval before execution.");
  EXPECT_EQ(base::encodeCompact(ev[1].payload),
            R"({"action":"mcp.notes.mcp_call","decided_by":"rule","rule_index":2,"rule_note":"look first","status":"pending"})");
  // Still three events, so holding the call added nothing to the run of direct calls.
  EXPECT_EQ(events("mcp-runtime").size(), 3u);
}

TEST_F(GateTest, MalformedRulesFileStopsEveryCall) {
  ASSERT_TRUE(platform::mkdirAll(ctx_.hostHome, 0755).has_value());
  const std::string rules = approvals::rulesPath(ctx_.hostHome);
  ASSERT_TRUE(platform::writeFile(rules, R"({"rules": [{"module": "*", "tool": "*", "decision": "never"}]})", 0644)
                  .has_value());
  // The message names the file, the number of the faulty rule and the accepted decisions, so a
  // person can correct the file from it.
  const std::string want =
      "error: approval rules " + rules + R"(: rule 1: unknown decision "never" (want allow, ask or deny))";
  EXPECT_EQ(call("notes", "mixed", ""), want);
  // The policy alone would have held this call; with rules that cannot be read it is neither held
  // nor run.
  EXPECT_EQ(call("keybox", "echo", ""), want);
  (void)platform::setEnv("SOLVANE_OS_V3_MCP_APPROVED", "1");
  EXPECT_EQ(call("notes", "mixed", ""), want);
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_APPROVED");
  // The rules are loaded before anything is recorded, so the three refused calls leave no run
  // behind.
  EXPECT_TRUE(ctx_.eventStore->RunIDs()->empty());
}

// A denial is final for its approval id, unlike a used grant, which can be given again.
TEST_F(GateTest, DeniedApprovalIsNeitherGrantedNorResumed) {
  const std::string printed = call("keybox", "echo", R"({"a":1})");
  const std::string approvalId = heldApprovalId(printed);
  const std::string runId = approvals::RunIDFromApprovalID(approvalId);
  const auto svc = approvals::NewService(ctx_.eventStore);
  ASSERT_TRUE(svc.Deny(approvalId, "wrong key").has_value());
  auto again = svc.Approve(approvalId);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "approvals: approval \"" + approvalId + "\" has been denied");
  // The resume gives the same reason as Approve but without the "approvals: " prefix, hence a text
  // of its own.
  const std::string denied = "approval \"" + approvalId + "\" has been denied";
  auto resumed = resumeMCPApproval(ctx_, approvalId);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), denied);
  // A grant that reached the log beside a denial (written by hand, or by an
  // older program) does not let the call run.
  ASSERT_TRUE(ctx_.eventStore->Append({.runId = runId, .type = "approval.granted", .approvalId = approvalId}));
  resumed = resumeMCPApproval(ctx_, approvalId);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().message(), denied);
  // The exact sequence shows that the refused grant was not logged, since the one granted event is
  // the line appended by hand, and that no resume was logged either.
  std::vector<std::string> types;
  for (const events::Event& e : events(runId)) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.denied",
                                             "approval.granted"}));
}

// Needs no store or module, so it does without the fixture. Values from 10 to 900 are accepted;
// anything else gives the default of 120 and is not moved to the nearest bound, so "901" yields
// 120 and not 900. A leading blank, a plus sign and a trailing "s" are tolerated, and a number too
// long for an integer counts as invalid.
TEST(GateUnitTest, RequestTimeout) {
  struct Case {
    const char* value;
    int64_t seconds;
  } cases[] = {{"", 120}, {"9", 120}, {"10", 10}, {"900", 900}, {"901", 120}, {" 30s", 30}, {"abc", 120},
               {"-30", 120}, {"+30", 30}, {"99999999999999999999", 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    (void)platform::setEnv("SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC", c.value);
    EXPECT_EQ(mcpRequestTimeout().count(), c.seconds);
  }
  (void)platform::unsetEnv("SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC");
}

}  // namespace
}  // namespace plr::ops
