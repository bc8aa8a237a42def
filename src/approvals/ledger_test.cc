/*
 * Tests the ledger by writing run logs into a temporary store and reading them back through
 * Pending, Show, resumable and claimResume. Most events are appended by hand, so a test controls
 * their times and order and can build logs the service would not write; ordinary decisions go
 * through Service. As nothing is cached, each read reflects what the log holds at that moment.
 * Reads are not free of effects, though: one that meets an expired approval appends a denial, so
 * the order of calls matters in the expiry test.
 */
#include "approvals/ledger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "approvals/service.h"
#include "base/json.h"
#include "platform/platform.h"
#include "support/testing.h"

namespace plr::approvals {
namespace {

using plr::testing::TempDir;

// Gives each test its own directory and store, so run ids can repeat between tests without their
// logs mixing.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_shared<const events::Store>(*events::Store::New(dir_.path())); }

  // Appends an event stamped at the given second.
  void add(int64_t second, events::Event e) {
    // Half a microsecond past the full second keeps the fraction nonzero while the seconds stay
    // exact: 3000 becomes 3,000,000,000,500 ns, which still reads back as 3000 seconds.
    e.createdAt = base::Timestamp::fromUnixNanos(second * 1'000'000'000 + 500);
    // A fatal assertion returns from this function only. If an append fails, the test is marked
    // failed but its body runs on without the event.
    ASSERT_TRUE(store_->Append(std::move(e)).has_value());
  }
  // A held tool call as the gate writes it.
  std::string holdCall(int64_t second, const std::string& module, const std::string& tool, std::string_view args,
                       std::string_view audit = R"({"decided_by":"policy"})") {
    // The second is part of the run id, so keybox at 3000 gives "run_mcp_keybox_3000". Two holds
    // of one module in one test need different seconds, or they would share a log and an approval
    // id.
    const std::string run = "run_mcp_" + module + "_" + std::to_string(second);
    // This event names no approval. The request below has "approval-gate" as its module, so a test
    // that expects the real module or tool also checks that the ledger pairs the two events of the
    // run.
    events::Event call{.runId = run,
                       .type = "mcp.call.requested",
                       .agentId = "human",
                       .moduleId = module,
                       .message = "MCP call is waiting for human approval."};
    // The assignment replaces the whole payload, so it has to come before tool and args are set.
    call.payload = base::parseJson(audit)->as_object();
    call.payload["tool"] = tool;
    call.payload["args"] = *base::parseJson(args);
    add(second, std::move(call));
    // With the "apr_" prefix this gives the form the ledger accepts, for example
    // "apr_run_mcp_keybox_3000_1".
    const std::string id = run + "_1";
    events::Event req{.runId = run,
                      .type = "approval.required",
                      .agentId = "main-orchestrator",
                      .moduleId = "approval-gate",
                      .approvalId = "apr_" + id,
                      .message = "MCP call requires human approval before execution."};
    // The audit goes into the request as well as the call, so an "expires_at" passed by a test
    // ends up in both payloads.
    req.payload = base::parseJson(audit)->as_object();
    // The suffix is the same for every tool. A test that holds "set_secret" and expects
    // "mcp.keybox.write_files" thus shows that the action is read from the log and not built from
    // the tool.
    req.payload["action"] = "mcp." + module + ".write_files";
    req.payload["status"] = "pending";
    add(second, std::move(req));
    return "apr_" + id;
  }

  // Declared before store_ because members are destroyed in reverse order: the fixture lets go of
  // its store before the directory object goes.
  TempDir dir_;
  std::shared_ptr<const events::Store> store_;
};

// The holds are written out of time order, and the worker's request at 2000 is appended after the
// one at 3000. Only sorting by request time gives the expected 3000, 2000, 1000.
TEST_F(LedgerTest, PendingListsUndecidedApprovalsNewestFirst) {
  const std::string older = holdCall(1000, "fs-actions", "write_file", R"({"path":"/tmp/a","text":"hi"})");
  const std::string newer = holdCall(3000, "keybox", "set_secret", R"({"name":"k"})",
                                     R"({"decided_by":"rule","rule_index":2,"rule_note":"look first"})");
  const std::string granted = holdCall(2000, "fs-actions", "move", "{}");
  const std::string denied = holdCall(2500, "fs-actions", "delete", "{}");
  Service svc(store_);
  ASSERT_TRUE(svc.Approve(granted).has_value());
  ASSERT_TRUE(svc.Deny(denied, "no").has_value());
  // A deployment-like worker step holds no tool call.
  add(2000, events::Event{.runId = "run_20260101_000000_000000001",
                          .type = "approval.required",
                          .agentId = "main-orchestrator",
                          .moduleId = "approval-gate",
                          .approvalId = "apr_run_20260101_000000_000000001_111",
                          .message = "Deployment-like task detected.\nHuman approval is required."});
  // Approvals outside "run_" runs can never be decided and are not listed.
  add(4000, events::Event{.runId = "mcp-runtime", .type = "approval.required", .approvalId = "apr_mcp-runtime_1"});

  auto pending = Pending(*store_);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  std::vector<std::string> ids;
  EXPECT_TRUE(pending->unreadable.empty());
  for (const Approval& a : pending->approvals) ids.push_back(a.approvalId);
  EXPECT_EQ(ids, (std::vector<std::string>{newer, "apr_run_20260101_000000_000000001_111", older}));
  EXPECT_EQ(*pendingApprovalIDs(*store_), ids);

  const Approval& first = pending->approvals[0];
  EXPECT_EQ(first.module, "keybox");
  EXPECT_EQ(first.tool, "set_secret");
  EXPECT_EQ(first.action, "mcp.keybox.write_files");
  EXPECT_EQ(first.requestedAt.seconds, 3000);
  EXPECT_EQ(base::encodeCompact(first.heldBy), R"({"decided_by":"rule","rule_index":2,"rule_note":"look first"})");
  EXPECT_EQ(preview(first), R"({"name":"k"})");
  // The line break in the message has become a space, which keeps the preview to one line.
  EXPECT_EQ(preview(pending->approvals[1]), "Deployment-like task detected. Human approval is required.");
  // The limit counts the kept characters without the ellipsis: "Deployment" is exactly 10, so the
  // result has 11.
  EXPECT_EQ(preview(pending->approvals[1], 10), "Deployment…");
  // The worker's request was logged without a payload, so "worker" is what the ledger reports when
  // the log names nothing that held the approval.
  EXPECT_EQ(base::encodeCompact(pending->approvals[1].heldBy), R"({"decided_by":"worker"})");
  EXPECT_FALSE(pending->approvals[1].hasCall());
}

// A run whose log cannot be read hides no other run's approvals: it is named
// with its error, and none of its own approvals is listed.
TEST_F(LedgerTest, PendingNamesUnreadableRunsAndListsTheRest) {
  const std::string good = holdCall(1000, "keybox", "set_secret", R"({"name":"k"})");
  const std::string later = holdCall(3000, "fs-actions", "write_file", "{}");
  // A held call whose line is past the reader's limit, as an older plr
  // wrote it, and a run with a line that is not JSON.
  const std::string tooLong = holdCall(2000, "keybox", "import_chain", "{}");
  const std::string tooLongRun = RunIDFromApprovalID(tooLong);
  const std::string path = store_->logPath(tooLongRun);
  std::string text = *platform::readFile(path);
  // The message alone has 70,000 characters, more than the 65,536 bytes of 64 KiB. The two lines
  // before it stay readable, so the run holds a request that looks pending but must not be listed.
  text +=
      R"({"run_id":")" + tooLongRun + R"(","type":"approval.granted","message":")" + std::string(70000, 'x') + "\"}\n";
  ASSERT_TRUE(platform::writeFile(path, text, 0644).has_value());
  const std::string broken = holdCall(2500, "keybox", "set_secret", "{}");
  const std::string brokenRun = RunIDFromApprovalID(broken);
  // The valid lines are kept and the bad one is added at the end, so here too the failure comes
  // only after a readable request.
  ASSERT_TRUE(platform::writeFile(store_->logPath(brokenRun),
                                  *platform::readFile(store_->logPath(brokenRun)) + "not json\n", 0644)
                  .has_value());

  auto pending = Pending(*store_);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  std::vector<std::string> ids;
  for (const Approval& a : pending->approvals) ids.push_back(a.approvalId);
  EXPECT_EQ(ids, (std::vector<std::string>{later, good}));
  EXPECT_EQ(*pendingApprovalIDs(*store_), ids);
  ASSERT_EQ(pending->unreadable.size(), 2u);
  // In the store's order: newest run id first.
  EXPECT_EQ(pending->unreadable[0].runId, brokenRun);
  // Only the start is compared, which leaves the rest of the parser's message free to change.
  EXPECT_TRUE(pending->unreadable[0].error.message().starts_with("invalid JSON"))
      << pending->unreadable[0].error.message();
  EXPECT_EQ(pending->unreadable[1].runId, tooLongRun);
  EXPECT_EQ(pending->unreadable[1].error.message(), "line too long: more than 64 KiB");
}

TEST_F(LedgerTest, PreviewIsOneLineAndCutByCharacters) {
  // Setting module makes hasCall() true, so the preview shows the arguments and not the message.
  // args stays null: the text comes from argsText alone, which is how 1e400, too large for a
  // double, survives unchanged.
  Approval a;
  a.module = "m";
  a.argsText = "{\n  \"text\": \"a b\\n\u00e9\u00e9\u00e9\",\n  \"n\": 1e400\n}";
  // Whitespace between tokens is gone, but the space inside the string and the escaped line break
  // stay. This is 29 characters, though 32 bytes in UTF-8, since each é takes two.
  const std::string whole = "{\"text\":\"a b\\n\u00e9\u00e9\u00e9\",\"n\":1e400}";
  EXPECT_EQ(preview(a), whole);
  // A limit equal to the length cuts nothing; one less drops the closing brace and adds the
  // ellipsis.
  EXPECT_EQ(preview(a, 29), whole);
  EXPECT_EQ(preview(a, 28), "{\"text\":\"a b\\n\u00e9\u00e9\u00e9\",\"n\":1e400\u2026");
  // The 15th character is the first é. Counting bytes would have split it, since its first byte is
  // the 15th and its second the 16th.
  EXPECT_EQ(preview(a, 15), "{\"text\":\"a b\\n\u00e9\u2026");
}

TEST_F(LedgerTest, ShowTellsStateDecisionsAndResumes) {
  const std::string id = holdCall(1000, "fs-actions", "write_file", R"({"path":"/tmp/a"})");
  auto pending = Show(*store_, id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->state(), "pending");
  EXPECT_EQ(pending->runId, "run_mcp_fs-actions_1000");
  EXPECT_EQ(pending->argsText, R"({"path":"/tmp/a"})");
  EXPECT_EQ(base::encodeCompact(pending->args), R"({"path":"/tmp/a"})");
  EXPECT_EQ(pending->resumed, 0);

  ASSERT_TRUE(Service(store_).Approve(id).has_value());
  const std::string run = "run_mcp_fs-actions_1000";
  // These events are appended directly and so bypass claimResume, which would refuse a second
  // resume of one grant. Show only reports what the log holds, so it counts both, even though
  // neither names the approval.
  add(1100, events::Event{.runId = run, .type = "mcp.call.resumed", .moduleId = "fs-actions"});
  add(1101, events::Event{.runId = run, .type = "mcp.call.failed", .moduleId = "fs-actions"});
  add(1200, events::Event{.runId = run, .type = "mcp.call.resumed", .moduleId = "fs-actions"});
  add(1201, events::Event{.runId = run, .type = "mcp.call.completed", .moduleId = "fs-actions"});
  auto granted = Show(*store_, id);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->state(), "granted");
  ASSERT_EQ(granted->decisions.size(), 1u);
  EXPECT_EQ(granted->decisions[0].kind, "granted");
  EXPECT_EQ(granted->decisions[0].decidedBy, "person");
  EXPECT_EQ(granted->resumed, 2);
  // The outcome belongs to the last resume, so the earlier failure no longer shows.
  EXPECT_EQ(granted->outcome, "completed");

  // Both ids are well formed. The first has a wrong number in a run that exists, the second names
  // a run with no log, and both must give the same not-found error.
  for (const std::string& bad : {std::string("apr_run_mcp_fs-actions_1000_2"), std::string("apr_run_other_1")}) {
    auto missing = Show(*store_, bad);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "approvals: approval \"" + bad + "\" not found");
    EXPECT_TRUE(missing.error().hasTag(kTagNotFound));
  }
  auto malformed = Show(*store_, "apr_mcp-runtime_1");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "approvals: invalid approval id");
}

// What a resume may do, for logs of each shape: a grant runs the call its
// approval holds once; a denial anywhere stops it; an id the run never
// asked for unlocks nothing; logs written before calls and resumes named
// their approval still allow one resume per grant.
TEST_F(LedgerTest, ResumableRunsOnlyTheHeldCallOncePerGrant) {
  const std::string run = "run_mcp_keybox_7";
  const std::string id = "apr_" + run + "_69";
  const std::string other = "apr_" + run + "_5";
  // kNamed logs put the approval id on the call and on its resumes. kOlder logs leave it empty
  // there, so the ledger has to work out which approval holds the call.
  enum Shape { kNamed, kOlder };
  // One log line each: g grant, d denial, r resume, w a worker approval
  // in the same run, x a grant of the worker approval.
  struct Case {
    const char* name;
    Shape shape;
    const char* steps;
    std::string ask;
    // Matched as a part of the message, so a case can leave out the time in "was already used at".
    // In the cases, "ggr" is used up because one resume spends all grants before it, while "grg"
    // has a grant after the last resume and may run again.
    std::string error;  // empty: resumable
  } cases[] = {
      {"not granted", kNamed, "", id, "approval has not been granted"},
      {"granted", kNamed, "g", id, ""},
      {"granted twice, used once", kNamed, "ggr", id, "was already used"},
      {"granted again after its use", kNamed, "grg", id, ""},
      {"denied", kNamed, "d", id, "approval \"" + id + "\" has been denied"},
      {"denied, then a grant written by hand", kNamed, "dg", id, "has been denied"},
      {"granted, then a denial written by hand", kNamed, "gd", id, "has been denied"},
      {"an id the run never asked for", kNamed, "g", "apr_" + run + "_1",
       "approvals: approval \"apr_" + run + "_1\" not found; the call of run " + run + " is held by approval \"" + id +
           "\""},
      {"a granted worker approval of the same run", kNamed, "wx", other, "no pending MCP call found for approval"},
      {"older log, granted", kOlder, "g", id, ""},
      {"older log, used", kOlder, "gr", id, "was already used"},
      {"older log, worker approval first", kOlder, "wxg", id, ""},
      {"older log, the worker approval's grant", kOlder, "wx", other, "no pending MCP call found for approval"},
      {"malformed id", kNamed, "g", "apr_run_" , "invalid approval id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write to the same run id, so each needs a directory of its own.
    TempDir dir;
    const auto store = std::make_shared<const events::Store>(*events::Store::New(dir.path()));
    // Each append moves this on by one second, so the times in a log follow the order of its
    // lines.
    int64_t second = 1000 + ++n;
    auto add = [&](events::Event e) {
      e.createdAt = base::Timestamp::fromUnixNanos(second++ * 1'000'000'000);
      ASSERT_TRUE(store->Append(std::move(e)).has_value());
    };
    auto workerApproval = [&] {
      add(events::Event{.runId = run, .type = "approval.required", .approvalId = other, .message = "x"});
    };
    // The worker approval of "w" stands before the call in its step.
    if (std::string_view(c.steps).starts_with('w') && c.shape == kOlder) workerApproval();
    events::Event call{.runId = run, .type = "mcp.call.requested", .agentId = "human", .moduleId = "keybox"};
    // Without the id, position has to tell. In "wxg" the worker's request stands before the call
    // and the one that holds it comes after, so the call must go to the later request, not to the
    // first of the run.
    if (c.shape == kNamed) call.approvalId = id;
    call.payload["tool"] = "put";
    call.payload["args"] = boost::json::object{{"name", "k"}};
    add(std::move(call));
    events::Event req{.runId = run, .type = "approval.required", .approvalId = id};
    req.payload["action"] = "mcp.keybox.write_secret";
    add(std::move(req));
    for (const char step : std::string_view(c.steps)) {
      const std::string aid = step == 'x' ? other : id;
      if (step == 'g' || step == 'x') add(events::Event{.runId = run, .type = "approval.granted", .approvalId = aid});
      if (step == 'd') add(events::Event{.runId = run, .type = "approval.denied", .approvalId = id});
      // For older logs the worker's request was already written ahead of the call, so the step
      // adds nothing here.
      if (step == 'w' && c.shape == kNamed) workerApproval();
      if (step == 'r') {
        add(events::Event{.runId = run, .type = "mcp.call.resumed", .moduleId = "keybox",
                          .approvalId = c.shape == kNamed ? id : ""});
      }
    }
    auto got = resumable(*store, c.ask);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->tool, "put");
      EXPECT_EQ(got->argsText, R"({"name":"k"})");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

// Many resumes of one grant at once, as from several processes and bridge
// requests: exactly one takes it, and only that one records a resume.
TEST_F(LedgerTest, ConcurrentClaimsOfOneGrantLetOneThrough) {
  const std::string id = holdCall(1000, "keybox", "put", R"({"name":"k"})");
  const std::string run = "run_mcp_keybox_1000";
  ASSERT_TRUE(Service(store_).Approve(id).has_value());
  std::atomic<int> won = 0, used = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The callback only builds the event; claimResume appends it under the lock in which it
      // checked the grant. Appending after the claim returned would let two threads see the same
      // unused grant.
      auto claimed = claimResume(*store_, id, [&](const Approval& a) {
        return events::Event{.runId = a.runId, .type = "mcp.call.resumed", .moduleId = a.module, .approvalId = id};
      });
      if (claimed) {
        ++won;
      } else if (claimed.error().message().find("was already used") != std::string::npos) {
        // A claim that fails for another reason is counted in neither total, so the expected 1 and
        // 7 also show that all 8 threads ended in one of these two ways.
        ++used;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(used.load(), 7);
  size_t resumes = 0;
  // Counts the resumes in the log itself, so a losing claim that still wrote its event would be
  // caught.
  for (const events::Event& e : store_->List(run).events) resumes += e.type == "mcp.call.resumed";
  EXPECT_EQ(resumes, 1u);
}

// An approval that waits past its expiry is denied by whoever reads it
// first, once, and can then no longer be granted or resumed.
TEST_F(LedgerTest, AnApprovalPastItsExpiryIsDeniedOnceByTheNextReader) {
  const int64_t now = platform::nowUnixNanos() / 1'000'000'000;
  // The expiry comes from the audit payload and is compared with the current time. The request's
  // own time, ten seconds ago, plays no part in it.
  const std::string past = holdCall(now - 10, "fs-actions", "write_file", "{}",
                                    R"({"decided_by":"rule","expires_at":"2000-01-01T00:00:00Z"})");
  const std::string future = holdCall(now - 5, "keybox", "put", "{}",
                                      R"({"decided_by":"rule","expires_at":"2200-01-01T00:00:00Z"})");
  const std::string never = holdCall(now - 1, "pty", "run", "{}");

  // Pending is the first reader here, so this call appends the denial. The later calls to Show
  // must find it and leave the log as it is.
  auto pending = Pending(*store_);
  ASSERT_TRUE(pending.has_value());
  std::vector<std::string> ids;
  for (const Approval& a : pending->approvals) ids.push_back(a.approvalId);
  EXPECT_EQ(ids, (std::vector<std::string>{never, future}));

  // Every later reader sees the one denial; none adds another.
  for (int i = 0; i < 3; ++i) {
    auto shown = Show(*store_, past);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->state(), "denied");
    ASSERT_EQ(shown->decisions.size(), 1u);
    EXPECT_EQ(shown->decisions[0].decidedBy, "timeout");
    EXPECT_EQ(shown->decisions[0].reason, "expired");
  }
  std::vector<events::Event> denials;
  // Reads the events straight from the log, so a repeated denial would show even if the ledger's
  // view did not reveal it.
  ASSERT_TRUE(store_->Scan(RunIDFromApprovalID(past), true, [&](events::Event&& e) {
    if (e.type == "approval.denied") denials.push_back(std::move(e));
  }).has_value());
  ASSERT_EQ(denials.size(), 1u);
  EXPECT_EQ(base::encodeCompact(denials[0].payload),
            R"({"decided_by":"timeout","expires_at":"2000-01-01T00:00:00Z","reason":"expired","status":"denied"})");
  EXPECT_EQ(denials[0].approvalId, past);

  const Service service(store_);
  auto granted = service.Approve(past);
  ASSERT_FALSE(granted.has_value());
  // The refusal speaks of expiry and not of a denial, although the log holds an "approval.denied"
  // event.
  EXPECT_EQ(granted.error().message(), "approvals: approval \"" + past + "\" has expired and can no longer be granted");
  EXPECT_TRUE(service.Approve(future).has_value());
  // A denial by timeout stops a resume just as one by a person does.
  EXPECT_FALSE(resumable(*store_, past).has_value());
}

}  // namespace
}  // namespace plr::approvals
