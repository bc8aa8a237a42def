// The approval routes through the dispatcher, as a client reaches them:
// exact answers for the list, one approval, grants and denials, and the
// events they leave.
#include "bridge/approval_endpoints.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/server.h"
#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

// {"error": message}, escaped as the bridge writes it.
std::string errorBody(std::string_view message) {
  // Building the expected body with the encoder keeps quotes inside a message escaped the same
  // way, as in approval \"apr_run_nosuch_1\" not found.
  return base::encodeIndented(boost::json::object{{"error", message}});
}
using testing::request;
using testing::TempHome;

// Each test gets its own fixture object, and with it a new home and server, so no approval is
// carried over from one test to the next.
class ApprovalRoutesTest : public ::testing::Test {
 protected:
  ApprovalRoutesTest() : server_(home_.ctx) { server_.installRoutes(); }

  // What the client gets: the dispatcher's own answer, or the route's
  // checks and then its handler.
  Response serve(const std::string& method, const std::string& target, const std::string& body = "",
                 Headers headers = {{"Host", "localhost"}}) {
    // Headers passed in replace the default list and do not add to it, so a test that sends its
    // own must include a Host as well.
    return testing::serve(server_, request(method, target, headers, body));
  }

  void add(int64_t second, events::Event e) {
    // The extra 250 ns give every stamp a fraction, which the whole-second times in the answers
    // must drop: second 1765836000 is shown as 2025-12-15T22:00:00Z.
    e.createdAt = base::Timestamp::fromUnixNanos(second * 1'000'000'000 + 250);
    // ASSERT_TRUE returns from the function it stands in and so needs a void one. A failed append
    // therefore ends add but not its caller, which goes on with the test already marked as failed.
    ASSERT_TRUE(home_.ctx.eventStore->Append(std::move(e)).has_value());
  }
  // A call held by the gate at the given second.
  std::string hold(int64_t second, const std::string& tool) {
    // The second is the only part of the run id that varies, so two holds in one test need
    // different seconds; the same second would put both calls in one run under one approval id.
    const std::string run = "run_mcp_keybox_" + std::to_string(second);
    events::Event call{.runId = run,
                       .type = "mcp.call.requested",
                       .agentId = "human",
                       .moduleId = "keybox",
                       .message = "MCP call is waiting for human approval."};
    call.payload = {{"tool", tool}, {"action", "write_secret"}, {"args", {{"name", "k<1>"}}}, {"decided_by", "policy"}};
    add(second, std::move(call));
    // The two events share a run and each supplies part of an approval: tool, args and the module
    // keybox come from the call, while the approval id, the action mcp.keybox.write_secret and the
    // message come from this one.
    events::Event req{.runId = run,
                      .type = "approval.required",
                      .agentId = "main-orchestrator",
                      .moduleId = "approval-gate",
                      .approvalId = "apr_" + run + "_74",
                      .message = "MCP call requires human approval before execution."};
    req.payload = {{"action", "mcp.keybox.write_secret"}, {"status", "pending"}, {"decided_by", "policy"}};
    add(second, std::move(req));
    return "apr_" + run + "_74";
  }
  // Gives the event types of a run in the order the store lists them, which lets a test prove that
  // refused requests added nothing to the log.
  std::vector<std::string> types(const std::string& runId) {
    std::vector<std::string> out;
    for (const events::Event& e : home_.ctx.eventStore->List(runId).events) out.push_back(e.type);
    return out;
  }

  // The home must be declared before the server: members are built in this order, and the server's
  // constructor is given home_.ctx.
  TempHome home_;
  bridgeServer server_;
};

TEST_F(ApprovalRoutesTest, ListShowDenyAndTheirRefusals) {
  // The second hold is 60 seconds later, and the list below is expected newest first, so write_key
  // comes before set_secret.
  const std::string first = hold(1765836000, "set_secret");
  const std::string second = hold(1765836060, "write_key");

  Response w = serve("GET", "/api/approvals");
  EXPECT_EQ(w.status, 200);
  // The keys are expected in alphabetical order, not in the order the handler adds them. There is
  // no "errors" key, since both runs can be read.
  EXPECT_EQ(w.body, R"({
  "approvals": [
    {
      "action": "mcp.keybox.write_secret",
      "approval_id": "apr_run_mcp_keybox_1765836060_74",
      "module": "keybox",
      "preview": "{\"name\":\"k\\u003c1\\u003e\"}",
      "requested_at": "2025-12-15T22:01:00Z",
      "run_id": "run_mcp_keybox_1765836060",
      "tool": "write_key"
    },
    {
      "action": "mcp.keybox.write_secret",
      "approval_id": "apr_run_mcp_keybox_1765836000_74",
      "module": "keybox",
      "preview": "{\"name\":\"k\\u003c1\\u003e\"}",
      "requested_at": "2025-12-15T22:00:00Z",
      "run_id": "run_mcp_keybox_1765836000",
      "tool": "set_secret"
    }
  ]
}
)");

  // The key is written Approval_ID on purpose, as names in a body match without regard to case.
  // The blanks around the reason must be gone from this answer and from the recorded decision
  // shown next.
  w = serve("POST", "/api/deny", R"({"Approval_ID": ")" + first + R"(", "reason": " wrong key "})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\n  \"approval_id\": \"" + first + "\",\n  \"reason\": \"wrong key\",\n  \"state\": \"denied\"\n}\n");

  w = serve("GET", "/api/approvals/" + first);
  EXPECT_EQ(w.status, 200);
  std::string shown = w.body;
  // The decision's own time stamp is now.
  const size_t at = shown.find("\"at\": \"");
  // The quote in front of at keeps the search from matching requested_at or last_resumed_at.
  // Without this check a miss would make at + 7 wrap around and replace text at the wrong place.
  ASSERT_NE(at, std::string::npos);
  // The marker is 7 characters long and a stamp in whole UTC seconds 20, so exactly the time is
  // replaced and its closing quote stays.
  shown.replace(at + 7, 20, "<time>");
  // Annotations are null because the held events record no lookup of the tool. The times that do
  // not apply are empty strings, and decided_by is "person" in the decision but "policy" under
  // held_by.
  EXPECT_EQ(shown, R"({
  "action": "mcp.keybox.write_secret",
  "annotations": null,
  "approval_id": "apr_run_mcp_keybox_1765836000_74",
  "args": {
    "name": "k\u003c1\u003e"
  },
  "args_text": "{\"name\":\"k\\u003c1\\u003e\"}",
  "decisions": [
    {
      "at": "<time>",
      "decided_by": "person",
      "decision": "denied",
      "reason": "wrong key"
    }
  ],
  "expires_at": "",
  "grant_unused": false,
  "held_by": {
    "decided_by": "policy"
  },
  "last_resumed_at": "",
  "message": "MCP call requires human approval before execution.",
  "module": "keybox",
  "outcome": "",
  "pins": {},
  "requested_at": "2025-12-15T22:00:00Z",
  "resumed": 0,
  "run_id": "run_mcp_keybox_1765836000",
  "state": "denied",
  "tool": "set_secret"
}
)");

  const std::string prefix = "approvals: approval \"" + first + "\" ";
  // These requests run after the first approval was denied and while the second still waits. They
  // cover conflicts, unknown and malformed ids, bodies with missing or wrongly typed fields, and
  // wrong methods. All of them must be refused, so their order does not matter.
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"grant after a denial", "POST", "/api/approve", R"({"approval_id": ")" + first + R"(", "resume": true})", 409,
       errorBody(prefix + "has been denied")},
      {"second denial", "POST", "/api/deny", R"({"approval_id": ")" + first + "\"}", 409,
       errorBody(prefix + "has already been denied")},
      {"never requested", "POST", "/api/approve", R"({"approval_id": "apr_run_nosuch_1"})", 404,
       errorBody("approvals: approval \"apr_run_nosuch_1\" not found")},
      {"deny never requested", "POST", "/api/deny", R"({"approval_id": "apr_run_mcp_keybox_1765836000_75"})", 404,
       errorBody("approvals: approval \"apr_run_mcp_keybox_1765836000_75\" not found")},
      {"show never requested", "GET", "/api/approvals/apr_run_nosuch_1", "", 404,
       errorBody("approvals: approval \"apr_run_nosuch_1\" not found")},
      {"wrong form", "GET", "/api/approvals/apr_sentinel_1", "", 400, errorBody("approvals: invalid approval id")},
      {"deny wrong form", "POST", "/api/deny", R"({"approval_id": "apr_run_x"})", 400,
       errorBody("approvals: invalid approval id")},
      {"blank id in the path", "GET", "/api/approvals/%20", "", 400, errorBody("approval_id_required")},
      {"no id", "POST", "/api/approve", "{}", 400, errorBody("approval_id_required")},
      {"id not a string", "POST", "/api/deny", R"({"approval_id": 7})", 400, errorBody("invalid_json")},
      {"resume not a boolean", "POST", "/api/approve", R"({"approval_id": "apr_run_a_1", "resume": "yes"})", 400,
       errorBody("invalid_json")},
      {"reason not a string", "POST", "/api/deny", R"({"approval_id": "apr_run_a_1", "reason": 1})", 400,
       errorBody("invalid_json")},
      {"empty body", "POST", "/api/deny", "", 400, errorBody("invalid_json")},
      {"list by POST", "POST", "/api/approvals", "", 405, errorBody("method_not_allowed")},
      {"show by POST", "POST", "/api/approvals/" + first, "", 405, errorBody("method_not_allowed")},
      {"approve by GET", "GET", "/api/approve", "", 405, errorBody("method_not_allowed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w = serve(c.method, c.target, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
  }
  // Nothing but the one denial was recorded; the other approval still waits.
  EXPECT_EQ(types("run_mcp_keybox_1765836000"),
            (std::vector<std::string>{"mcp.call.requested", "approval.required", "approval.denied"}));
  // Asking about an unknown approval must not create a directory for the run its id names.
  EXPECT_EQ(platform::statKind(home_.ctx.eventStore->runsDir() + "/run_nosuch"), platform::FileKind::kMissing);
  w = serve("GET", "/api/approvals");
  EXPECT_NE(w.body.find(second), std::string::npos);
  // A decided approval leaves the list, while the undecided one found just above stays.
  EXPECT_EQ(w.body.find(first), std::string::npos);

  // The body has no resume key, so the call is granted but not run, and the answer carries no
  // output.
  w = serve("POST", "/api/approve", R"({"approval_id": ")" + second + "\"}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\n  \"approval_id\": \"" + second + "\",\n  \"state\": \"granted\"\n}\n");
  w = serve("POST", "/api/deny", R"({"approval_id": ")" + second + "\"}");
  // The conflict works in both directions: a grant blocks a later denial just as the denial
  // blocked a grant above.
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, errorBody("approvals: approval \"" + second + "\" has already been granted"));
  // With nothing waiting the list is an empty array and not a missing key.
  EXPECT_EQ(serve("GET", "/api/approvals").body, "{\n  \"approvals\": []\n}\n");
}

// One run whose log cannot be read hides no other run's approvals: the list
// answers 200 with what it read and names the bad run under "errors".
TEST_F(ApprovalRoutesTest, ListNamesRunsItCannotReadBesideTheOthers) {
  const std::string good = hold(1765836000, "set_secret");
  // This run holds a valid approval of its own until its log is damaged below, so its absence from
  // the list comes from the unreadable log alone.
  const std::string bad = hold(1765836060, "import_chain");
  // A line past the reader's limit, as an older plr wrote it.
  const std::string badRun = "run_mcp_keybox_1765836060";
  const std::string log = home_.ctx.eventStore->logPath(badRun);
  // The old content is written back with one line added, whose 70000 filler characters exceed the
  // limit of 64 KiB, or 65536 bytes. The two events before it remain intact, yet the whole run
  // counts as unreadable.
  ASSERT_TRUE(platform::writeFile(log,
                                  *platform::readFile(log) + R"({"run_id":")" + badRun + R"(","type":"x","message":")" +
                                      std::string(70000, 'x') + "\"}\n",
                                  0644)
                  .has_value());

  const Response w = serve("GET", "/api/approvals");
  EXPECT_EQ(w.status, 200);
  auto doc = base::parseJson(w.body);
  // The checks that stop the test stand where a later line relies on them: the document is
  // dereferenced next, and list[0] needs the size to be 1.
  ASSERT_TRUE(doc.has_value()) << w.body;
  const auto& list = doc->as_object().at("approvals").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].at("approval_id").as_string()), good);
  // The search is for the approval id, which must not appear anywhere; the run id does appear,
  // under "errors".
  EXPECT_EQ(w.body.find(bad), std::string::npos);
  EXPECT_EQ(base::encodeCompact(doc->as_object().at("errors")),
            R"([{"error":"line too long: more than 64 KiB","run_id":"run_mcp_keybox_1765836060"}])");
}

TEST_F(ApprovalRoutesTest, TokenHostAndOriginChecksApply) {
  const std::string id = hold(1765836000, "set_secret");
  // The other tests leave the token unset and send none. With it set, a request without the header
  // must be refused on all four routes.
  server_.token = "s3cret";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/approvals"},
                                                                                       {"GET", "/api/approvals/" + id},
                                                                                       {"POST", "/api/approve"},
                                                                                       {"POST", "/api/deny"}}) {
    SCOPED_TRACE(method + " " + target);
    // The body would be a valid decision if it got through, so the check of the event log at the
    // end would notice a request that was refused only after its work was done.
    const std::string body = R"({"approval_id": ")" + id + "\"}";
    Response w = serve(method, target, body);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, errorBody("unauthorized"));
    // The token is right here and only the Host is wrong, so a valid token does not make up for a
    // foreign host.
    w = serve(method, target, body, {{"Host", "evil.example"}, {"x-bridge-token", "s3cret"}});
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, errorBody("forbidden_host"));
    // A foreign page, a page on another port of this machine, and another
    // site's form or image, which sends no Origin.
    for (const Headers& from : {Headers{{"Origin", "https://evil.example"}}, Headers{{"Origin", "http://localhost:5173"}},
                                Headers{{"Sec-Fetch-Site", "cross-site"}}, Headers{{"Sec-Fetch-Site", "same-site"}}}) {
      SCOPED_TRACE(from[0].first + ": " + from[0].second);
      // Host and token are both correct in these requests, which leaves the one header from the
      // list as the only ground for the 403. The copy is needed because from is const.
      Headers headers = from;
      headers.emplace_back("Host", "localhost");
      headers.emplace_back("x-bridge-token", "s3cret");
      w = serve(method, target, body, headers);
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, errorBody("forbidden_origin"));
    }
  }
  // After 24 requests, six on each of the four routes, the log still holds only the two events
  // written by hold.
  EXPECT_EQ(types("run_mcp_keybox_1765836000"), (std::vector<std::string>{"mcp.call.requested", "approval.required"}));
  // The token may also come in the query: this list request sends no token header and is answered.
  Response w = serve("GET", "/api/approvals?bridge_token=s3cret");
  EXPECT_EQ(w.status, 200);
}

}  // namespace
}  // namespace plr::bridge
