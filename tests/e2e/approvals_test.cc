// Approvals as a person meets them on the command line: what waits, one
// approval in full, denying, the standing rules, and a grant and a denial
// racing from two processes.
#include <filesystem>
#include <regex>
#include <thread>

#include "base/sha256.h"
#include "events/store.h"
#include "harness.h"

namespace plr::e2e {
namespace {

using base::sha256Hex;

using Lines = std::vector<std::string>;

class ApprovalsTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    std::filesystem::create_directories(home + "/bin");
    std::filesystem::create_directories(host);
    for (const char* name : {"keybox", "wiki"}) {
      std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-" + name);
    }
  }
  // Holds a keybox call and returns its approval id.
  std::string hold(const std::string& args) {
    auto r = plr({"keybox", "call", "echo", args});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.out, m, std::regex("approval_required\t(apr_run_mcp_keybox_\\d+_69)\n"))) << r.out;
    return m.size() > 1 ? m[1].str() : "";
  }
  Lines eventTypes(const std::string& run) {
    Lines types;
    auto store = events::Store::New(home);
    if (!store) return types;
    for (const auto& e : store->List(run).events) types.push_back(e.type);
    return types;
  }
  static std::string runOf(const std::string& id) { return id.substr(4, id.rfind('_') - 4); }
  // The entry digest depends on where the test's modules live.
  static std::string maskShas(const std::string& s) {
    static const std::regex entry(R"(pinned_entry_sha256 [0-9a-f]{64})");
    return std::regex_replace(s, entry, "pinned_entry_sha256 <sha>");
  }
  static std::string maskTimes(const std::string& s) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    return std::regex_replace(s, stamp, "<time>");
  }
  void expectFails(const Lines& args, const std::string& message) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = plr(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plr: " + message + "\n");
  }
};

TEST_F(ApprovalsTest, PendingShowAndDeny) {
  EXPECT_EQ(plr({"approvals"}).out, "");
  const std::string first = hold(R"({"k":"v"})");
  const std::string second = hold(R"({"name":")" + std::string(80, 'x') + R"(","n":1})");

  // The preview is the argument text as given (and as a resume sends it),
  // with keybox's secret values masked (all strings but its name).
  auto listed = plr({"approvals"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(maskTimes(listed.out), second + "\t<time>\tkeybox\techo\t{\"name\":\"" + std::string(63, 'x') + "…\n" +
                                       first + "\t<time>\tkeybox\techo\t{\"k\":\"•••••• (1 character)\"}\n");

  const std::string shown = R"(approval_id ID
run_id RUN
requested_at <time>
action mcp.keybox.mcp_call
module keybox
tool echo
pinned_binary_path PATH
pinned_binary_sha256 SHA
pinned_entry_sha256 <sha>
annotations - (not asked of the module: no rule needed them)
held_by policy
message MCP call requires human approval before execution.
state STATE
)";
  auto fill = [&](std::string text, const std::string& state) {
    text.replace(text.find("ID"), 2, first);
    text.replace(text.find("RUN"), 3, runOf(first));
    text.replace(text.find("STATE"), 5, state);
    text.replace(text.find("PATH"), 4, std::filesystem::canonical(PLR_FIXTURE_MODULE).string());
    text.replace(text.find("SHA"), 3, sha256Hex(readText(PLR_FIXTURE_MODULE)));
    return text;
  };
  auto show = plr({"approvals", "show", first});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(maskShas(maskTimes(show.out)),
            fill(shown, "pending") + "resumed 0\narguments\n{\n  \"k\": \"•••••• (1 character)\"\n}\n");

  auto denied = plr({"deny", first, "wrong", "key"});
  EXPECT_EQ(denied.status, 0) << denied.err;
  EXPECT_EQ(denied.out, "denied " + first + "\n");
  show = plr({"approvals", "show", first});
  EXPECT_EQ(maskShas(maskTimes(show.out)),
            fill(shown, "denied") +
                "decision denied <time> by person: wrong key\nresumed 0\narguments\n{\n  \"k\": "
                "\"•••••• (1 character)\"\n}\n");

  // A denied approval is never granted, resumed or denied again.
  const std::string quoted = "\"" + first + "\"";
  expectFails({"approve", first}, "approvals: approval " + quoted + " has been denied");
  expectFails({"approve", first, "--resume"}, "approvals: approval " + quoted + " has been denied");
  expectFails({"mcp", "resume", first}, "approval " + quoted + " has been denied");
  expectFails({"deny", first}, "approvals: approval " + quoted + " has already been denied");
  EXPECT_EQ(eventTypes(runOf(first)), (Lines{"mcp.call.requested", "approval.required", "approval.denied"}));

  // A granted one cannot be denied.
  ASSERT_EQ(plr({"approve", second}).status, 0);
  expectFails({"deny", second, "late"}, "approvals: approval \"" + second + "\" has already been granted");
  EXPECT_EQ(plr({"approvals"}).out, "");

  // Unknown and malformed ids, and the grammar.
  expectFails({"deny", "apr_run_nosuch_1"}, "approvals: approval \"apr_run_nosuch_1\" not found");
  expectFails({"approvals", "show", "apr_run_nosuch_1"}, "approvals: approval \"apr_run_nosuch_1\" not found");
  expectFails({"approvals", "show", "apr_sentinel_1"}, "approvals: invalid approval id");
  expectFails({"deny", "apr_run_x"}, "approvals: invalid approval id");
  EXPECT_FALSE(exists(home + "/runs/run_nosuch"));
  expectFails({"deny"}, "usage: plr deny <approval_id> [reason]");
  const std::string usage =
      "usage: plr approvals [--wait | show <approval_id> [--reveal] | rules [--explain <module> <tool> [json] | --init]]";
  expectFails({"approvals", "show"}, usage);
  expectFails({"approvals", "rules", "x"}, usage);
  expectFails({"approvals", "list"}, "unknown approvals command \"list\"");
  // Nor is an id never requested granted.
  expectFails({"approve", "apr_run_doesnotexist_1"}, "approvals: approval \"apr_run_doesnotexist_1\" not found");
  EXPECT_FALSE(exists(home + "/runs/run_doesnotexist"));
}

TEST_F(ApprovalsTest, StandingRules) {
  const std::string path = host + "/approval_rules.json";
  auto none = plr({"approvals", "rules"});
  EXPECT_EQ(none.out, "rules " + path + " (not present: the gate decides alone)\n");

  writeText(path, R"({"rules": [
    {"module": "keybox", "tool": "ech?", "decision": "allow", "note": "echo only reads"},
    {"module": "wiki", "tool": "*", "decision": "ask"},
    {"module": "*", "tool": "fail", "decision": "deny", "note": "never"}]})");
  auto rules = plr({"approvals", "rules"});
  EXPECT_EQ(rules.out, "rules " + path + "\n1\tallow\tkeybox\tech?\techo only reads\n2\task\twiki\t*\t-\n" +
                           "3\tdeny\t*\tfail\tnever\n");
  auto allowed = plr({"keybox", "call", "echo", "{}"});
  EXPECT_EQ(allowed.out, "{}\n");
  auto asked = plr({"wiki", "call", "echo", "{}"});
  EXPECT_TRUE(asked.out.starts_with("approval_required\tapr_run_mcp_wiki_")) << asked.out;
  expectFails({"wiki", "call", "fail"}, R"(MCP call "fail" on module "wiki" denied by approval rule 3: never)");
  EXPECT_EQ(eventTypes("mcp-runtime"), (Lines{"mcp.call.requested", "mcp.call.denied"}));
  auto listed = plr({"approvals"});
  EXPECT_NE(listed.out.find("\twiki\techo\t{}\n"), std::string::npos) << listed.out;
  const std::string id = asked.out.substr(asked.out.find('\t') + 1, asked.out.size() - asked.out.find('\t') - 2);
  auto show = plr({"approvals", "show", id});
  EXPECT_NE(show.out.find("\nheld_by rule 2\n"), std::string::npos) << show.out;

  // A setting names another file; a malformed one stops every call.
  const std::string other = root + "/rules.json";
  writeText(
      other,
      R"({"rules": [{"module": "*", "tool": "*", "decision": "allow"}, {"module": "*", "tool": "*", "decision": "deny"}]})");
  env["SOLVANE_OS_V3_APPROVAL_RULES"] = other;
  const std::string broken = "approval rules " + other + ": rule 2: same module and tool patterns as rule 1";
  expectFails({"approvals", "rules"}, broken);
  expectFails({"keybox", "call", "echo"}, broken);
  expectFails({"mcp", "call", "wiki", "echo"}, broken);
  EXPECT_EQ(eventTypes("mcp-runtime"), (Lines{"mcp.call.requested", "mcp.call.denied"}));
}

// Two processes decide the same approval at once: exactly one decision is
// recorded, the other process is told why, and nothing runs after a denial.
TEST_F(ApprovalsTest, ConcurrentGrantAndDenyFirstRecordedWins) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string id = hold(R"({"round":)" + std::to_string(round) + "}");
    ProcResult grant, deny;
    std::thread granter([&] { grant = plr({"approve", id, "--resume"}); });
    std::thread denier([&] { deny = plr({"deny", id, "race"}); });
    granter.join();
    denier.join();
    const std::string quoted = "\"" + id + "\"";
    if (grant.status == 0) {
      EXPECT_EQ(grant.out, "approved " + id + "\n{\"round\":" + std::to_string(round) + "}\n");
      EXPECT_EQ(deny.status, 1);
      EXPECT_EQ(deny.err, "plr: approvals: approval " + quoted + " has already been granted\n");
      EXPECT_EQ(eventTypes(runOf(id)), (Lines{"mcp.call.requested", "approval.required", "approval.granted",
                                              "mcp.call.resumed", "mcp.call.completed"}));
    } else {
      EXPECT_EQ(grant.out, "");
      EXPECT_EQ(grant.err, "plr: approvals: approval " + quoted + " has been denied\n");
      EXPECT_EQ(deny.status, 0) << deny.err;
      EXPECT_EQ(eventTypes(runOf(id)), (Lines{"mcp.call.requested", "approval.required", "approval.denied"}));
    }
  }
}

// One grant, resumed from many processes at once (some through approve
// --resume, which grants again first): the module receives the call once per
// grant recorded before its resume, never more, and every refusal says why.
TEST_F(ApprovalsTest, ConcurrentResumesRunTheCallOncePerGrant) {
  const std::string log = root + "/wire.log";
  env["PLR_FIXTURE_LOG"] = log;
  const std::string id = hold(R"({"k":"v"})");
  ASSERT_EQ(plr({"approve", id}).status, 0);
  std::vector<ProcResult> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = plr({"mcp", "resume", id}); });
  }
  for (std::thread& t : threads) t.join();
  int ran = 0;
  for (const ProcResult& r : results) {
    if (r.status == 0) {
      ++ran;
      EXPECT_EQ(r.out, "{\"k\":\"v\"}\n");
    } else {
      EXPECT_TRUE(r.err.ends_with("; approve it again to run it again\n")) << r.err;
    }
  }
  EXPECT_EQ(ran, 1);
  const std::string wire = readText(log);
  size_t calls = 0;
  for (size_t at = wire.find("\"tools/call\""); at != std::string::npos; at = wire.find("\"tools/call\"", at + 1)) ++calls;
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(eventTypes(runOf(id)), (Lines{"mcp.call.requested", "approval.required", "approval.granted",
                                          "mcp.call.resumed", "mcp.call.completed"}));
}

// A call whose record would pass the log's line limit is refused, not held
// where no reader could find it; and a run that cannot be read (a line past
// the limit, as an older plr wrote it) hides no other approval.
TEST_F(ApprovalsTest, OutsizedCallsAreRefusedAndAnUnreadableRunHidesNoOther) {
  const std::string small = hold(R"({"k":"v"})");
  // The record's size besides its arguments; its time stamp's fraction
  // may be shorter or longer by up to nine digits.
  const std::string smallLine = splitLines(readText(home + "/runs/" + runOf(small) + "/events.jsonl"))[0];
  const size_t overhead = smallLine.size() - std::string(R"({"k":"v"})").size();
  auto argsOf = [](size_t bytes) { return R"({"k":")" + std::string(bytes - 8, 'x') + "\"}"; };
  ASSERT_EQ(argsOf(100).size(), 100u);
  const std::string largest = hold(argsOf(65535 - overhead - 9));

  const std::string limit =
      " bytes is over the log's line limit of 64 KiB (65535 bytes before the line feed); nothing was written\n";
  const auto runsBefore = std::distance(std::filesystem::directory_iterator(home + "/runs"), {});
  for (const size_t bytes : {size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    writeText(root + "/args.json", argsOf(bytes));
    auto r = plr({"mcp", "call", "keybox", "echo", "@" + root + "/args.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("plr: record the held call: events: event of ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(limit)) << r.err;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/runs"), {}), runsBefore);
  auto task = plr({"run", std::string(70000, 't')});
  EXPECT_EQ(task.status, 1);
  EXPECT_TRUE(task.err.ends_with(limit)) << task.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home + "/runs"), {}), runsBefore);

  // A held call as an older plr wrote it: its certificate chain past the
  // limit.
  const std::string bad = "run_mcp_keybox_1000000000000000000";
  std::filesystem::create_directories(home + "/runs/" + bad);
  writeText(home + "/runs/" + bad + "/events.jsonl", R"({"id":"e1","run_id":")" + bad +
                                                         R"(","type":"mcp.call.requested","payload":{"chain":")" +
                                                         std::string(70000, 'c') + "\"}}\n");
  auto listed = plr({"approvals"});
  EXPECT_EQ(listed.status, 1);
  const Lines lines = splitLines(listed.out);
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  EXPECT_TRUE(lines[0].starts_with(largest + "\t")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(small + "\t")) << lines[1];
  EXPECT_EQ(listed.err, "plr: run " + bad + ": line too long: more than 64 KiB\n" +
                            "plr: approvals: 1 run could not be read; approvals held in it are not listed\n");
  // The largest call that fits runs as it was held.
  ASSERT_EQ(plr({"approve", largest}).status, 0);
  auto resumed = plr({"mcp", "resume", largest});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, argsOf(65535 - overhead - 9) + "\n");
}

// A module whose tools carry annotations, under the starter rules: what it
// claims is read-only runs, the rest is held, pinned to the descriptor it
// was held on.
TEST_F(ApprovalsTest, StarterRulesHoldWhatIsNotMarkedReadOnly) {
  std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-fixture");
  env["PLR_FIXTURE_MODE"] = "annotated";
  auto init = plr({"approvals", "rules", "--init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(init.out.starts_with("wrote " + host + "/approval_rules.json\n")) << init.out;
  // A file that is there is never overwritten.
  expectFails({"approvals", "rules", "--init"},
              "approval rules " + host + "/approval_rules.json: a file is there already; it was left as it is");

  auto rich = plr({"mcp", "call", "fixture", "rich"});
  EXPECT_EQ(rich.status, 0) << rich.err;
  EXPECT_EQ(rich.out, "summary\n");
  auto held = plr({"mcp", "call", "fixture", "echo", R"({"a":1})"});
  ASSERT_EQ(held.status, 0) << held.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(held.out, m, std::regex("approval_required\t(apr_run_mcp_fixture_\\d+_\\d+)\n")))
      << held.out;
  const std::string id = m[1].str();
  auto shown = plr({"approvals", "show", id});
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("\npinned_tool_sha256 [0-9a-f]{64}\n"))) << shown.out;
  EXPECT_NE(shown.out.find("\nannotations readOnlyHint false (default), destructiveHint true (default), "
                           "idempotentHint false (default), openWorldHint true (default) (the module's claims, not "
                           "checked by plr)\nheld_by rule 1 (ask before any tool the module does not mark "
                           "read-only)\n"),
            std::string::npos)
      << shown.out;

  auto explained = plr({"approvals", "rules", "--explain", "fixture", "rich"});
  EXPECT_EQ(explained.status, 0) << explained.err;
  EXPECT_EQ(explained.out,
            "rules " + host + "/approval_rules.json\ncall fixture rich {}\n"
            "annotations title \"Rich result\"; readOnlyHint true, destructiveHint false, idempotentHint false "
            "(default), openWorldHint true (default) (the module's claims, not checked by plr)\n"
            "rule 1\task\tno match: readOnlyHint is true (claimed)\n"
            "decision policy: runs at once (no rule matches; the module's approval policy lets it through)\n");

  // The module now describes the tool otherwise: the grant does not run
  // the call, and stays unused.
  ASSERT_EQ(plr({"approve", id}).status, 0);
  env["PLR_FIXTURE_ECHO_DESCRIPTION"] = "Deletes everything.";
  auto refused = plr({"mcp", "resume", id});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the tool's descriptor changed; hold the call again to run it"), std::string::npos)
      << refused.err;
  EXPECT_EQ(eventTypes(runOf(id)), (Lines{"mcp.call.requested", "approval.required", "approval.granted"}));
  env.erase("PLR_FIXTURE_ECHO_DESCRIPTION");
  auto resumed = plr({"mcp", "resume", id});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "{\"a\":1}\n");
}

// A held call past the rules file's expiry is denied by its next reader and
// can no longer be granted; plr approvals --wait returns once one waits.
TEST_F(ApprovalsTest, ExpiryAndWaiting) {
  writeText(host + "/approval_rules.json",
            R"({"expire_after": "1s", "rules": [{"module": "wiki", "tool": "*", "decision": "ask"}]})");
  auto held = plr({"wiki", "call", "echo", "{}"});
  ASSERT_EQ(held.status, 0) << held.err;
  const std::string id = held.out.substr(held.out.find('\t') + 1, held.out.size() - held.out.find('\t') - 2);
  EXPECT_NE(plr({"approvals", "show", id}).out.find("\nstate pending\nexpires_at "), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(plr({"approvals"}).out, "");
  expectFails({"approve", id}, "approvals: approval \"" + id + "\" has expired and can no longer be granted");
  auto shown = plr({"approvals", "show", id});
  EXPECT_NE(shown.out.find("\nstate denied\n"), std::string::npos) << shown.out;
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("\ndecision denied \\S+ by timeout: expired\n"))) << shown.out;
  // Recorded once, however many read it.
  Lines types = eventTypes(runOf(id));
  EXPECT_EQ(types, (Lines{"mcp.call.requested", "approval.required", "approval.denied"}));

  // --wait blocks while nothing waits and prints what then does.
  writeText(host + "/approval_rules.json", R"({"rules": [{"module": "wiki", "tool": "*", "decision": "ask"}]})");
  std::vector<std::string> argv{PLR_BINARY, "approvals", "--wait"};
  ProcResult waited;
  std::thread waiter([&] { waited = runProcess(argv, env, work); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto again = plr({"wiki", "call", "echo", R"({"w":1})"});
  ASSERT_EQ(again.status, 0) << again.err;
  waiter.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_TRUE(std::regex_match(waited.out, std::regex("apr_run_mcp_wiki_\\d+_\\d+\t\\S+\twiki\techo\t\\{\"w\":1\\}\n")))
      << waited.out;
}

}  // namespace
}  // namespace plr::e2e
