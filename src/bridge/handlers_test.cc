// The bridge's handlers called directly with request values: exact status
// codes and bodies, no sockets.
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "bridge/server.h"
#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

using testing::errorBody;
using testing::maskTimes;
using testing::request;
using testing::serve;
using testing::TempHome;

// Unwraps a Reply that should hold a plain Response and not a LongPoll or EventStream. With
// another kind the expectation fails and an empty Response comes back, so the caller's checks
// still run instead of std::get throwing.
Response answer(const Reply& reply) {
  EXPECT_TRUE(std::holds_alternative<Response>(reply));
  return std::holds_alternative<Response>(reply) ? std::get<Response>(reply) : Response{};
}

// gtest builds a new fixture for each test, so runs, token and listen settings made in one test do
// not reach the next.
class HandlersTest : public ::testing::Test {
 protected:
  // Tests that go through dispatch or read mux() need the routes installed first. A handler called
  // directly does not: the runs test below calls handleRuns on a server without routes.
  HandlersTest() : server_(home_.ctx) { server_.installRoutes(); }
  // Must stay declared before server_, which is constructed from home_.ctx. Members are destroyed
  // in reverse order, so the server also goes before the home it was given.
  TempHome home_;
  bridgeServer server_;
};

TEST_F(HandlersTest, PingAnswersIndentedJSONWithTheTimeInWholeSeconds) {
  const Response w = server_.handlePing(request("GET", "/api/ping"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  // The time differs on every run, so maskTimes puts a fixed mark in its place and the rest can be
  // compared byte for byte, indentation and final line feed included.
  EXPECT_EQ(maskTimes(w.body), "{\n  \"bridge\": \"plr\",\n  \"ok\": true,\n  \"timestamp\": \"<time>\"\n}\n");
}

TEST_F(HandlersTest, WrongMethodComesBeforeTheTokenExceptOnTheAutomationMode) {
  // With a token set and none sent, a 405 proves that the method was checked first; the other
  // order would give 401. HEAD is refused as well, so it does not pass as a GET.
  server_.token = "s3cret";
  for (const char* method : {"POST", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    const Response w = serve(server_, request(method, "/api/ping"));
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, errorBody("method_not_allowed"));
  }
  // The rule holds in both directions: the route that creates a run refuses GET, and the reading
  // routes refuse POST. None of these requests carries the token.
  EXPECT_EQ(serve(server_, request("GET", "/api/run")).status, 405);
  EXPECT_EQ(serve(server_, request("POST", "/api/runs")).status, 405);
  EXPECT_EQ(serve(server_, request("POST", "/api/events/x")).status, 405);
  EXPECT_EQ(serve(server_, request("POST", "/api/watch/x")).status, 405);
  EXPECT_EQ(serve(server_, request("POST", "/api/ws/events/x")).status, 405);

  // Here the order is reversed: PUT without the token gets 401, and the same PUT with it gets as
  // far as the method check and its 405.
  const Response noToken = serve(server_, request("PUT", "/api/automation/mode"));
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.body, errorBody("unauthorized"));
  const Response withToken = serve(server_, request("PUT", "/api/automation/mode", {{"x-bridge-token", "s3cret"}}));
  EXPECT_EQ(withToken.status, 405);
}

TEST_F(HandlersTest, TokenComesFromTheHeaderOrElseTheQuery) {
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int want;
  };
  // The header is trimmed and, unless blank, decides alone: a wrong one is not rescued by a right
  // query. A blank header counts as absent, so the query is used. In the query "%20s3cret+"
  // decodes to the token with a space on each side, which is trimmed too. One character less or
  // more than the token is a mismatch.
  const Case cases[] = {
      {"nothing", "/api/ping", {}, 401},
      {"header", "/api/ping", {{"x-bridge-token", "s3cret"}}, 200},
      {"header in other case, spaces", "/api/ping", {{"X-BRIDGE-Token", "  s3cret \t"}}, 200},
      {"wrong header", "/api/ping", {{"x-bridge-token", "s3cre"}}, 401},
      {"longer header", "/api/ping", {{"x-bridge-token", "s3cret!"}}, 401},
      {"blank header, right query", "/api/ping?bridge_token=s3cret", {{"x-bridge-token", "  "}}, 200},
      {"query with spaces", "/api/ping?bridge_token=%20s3cret+", {}, 200},
      {"first query value decides", "/api/ping?bridge_token=no&bridge_token=s3cret", {}, 401},
      {"wrong header, right query", "/api/ping?bridge_token=s3cret", {{"x-bridge-token", "nope"}}, 401},
  };
  server_.token = "s3cret";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response w = serve(server_, request("GET", c.target, c.headers));
    EXPECT_EQ(w.status, c.want);
    if (c.want == 401) {
      EXPECT_EQ(w.body, errorBody("unauthorized"));
    }
  }
  // An empty token turns the check off: the request that got 401 in the first case above now gets
  // 200.
  server_.token.clear();
  EXPECT_EQ(serve(server_, request("GET", "/api/ping")).status, 200);
}

// The pairs of unequal length matter most: "ab" would equal "abc" if just the common length were
// compared, and "abcabc" would equal "abc" if the shorter string were read round again.
TEST(ConstantTimeEqualsTest, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("ab", "abc"));
  EXPECT_FALSE(constantTimeEquals("abcabc", "abc"));
  EXPECT_FALSE(constantTimeEquals("", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", ""));
}

TEST_F(HandlersTest, DispatchRefusesForeignHostsAndOrigins) {
  server_.listenHost = "bridge.lan";
  server_.listenPort = 7810;
  // An allowed origin is matched with its port: the same host without :8443 is refused below.
  server_.allowedOrigins = {"https://cockpit.example:8443"};
  const std::string forbidden = "403 " + errorBody("forbidden_origin");
  struct Case {
    const char* name;
    Headers headers;
    // Major and minor version as two digits: 11 is HTTP/1.1, which requires a Host header, and 10
    // is HTTP/1.0, which does not.
    int version;
    std::string want;  // "route", or the status and body of the refusal
  };
  // Host passes as localhost, an IP address or the listen host, with or without a port. Other
  // names are refused, because a foreign DNS name can be made to resolve to this machine; the
  // whole name counts, so localhost.evil.example fails. Origin is judged next: an allowed one
  // passes even when Sec-Fetch-Site says cross-site. With no Origin, cross-site and same-site are
  // refused, while same-origin, none or a missing header pass.
  const Case cases[] = {
      {"localhost", {{"Host", "localhost:7810"}}, 11, "route"},
      {"localhost in capitals", {{"Host", "LOCALHOST"}}, 11, "route"},
      {"IPv4", {{"Host", "127.0.0.1:7810"}}, 11, "route"},
      {"other IPv4", {{"Host", "192.168.1.9:7810"}}, 11, "route"},
      {"IPv6", {{"Host", "[::1]:7810"}}, 11, "route"},
      {"listen host", {{"Host", "Bridge.LAN:7810"}}, 11, "route"},
      {"rebound name", {{"Host", "evil.example:7810"}}, 11, "403 " + errorBody("forbidden_host")},
      {"localhost lookalike", {{"Host", "localhost.evil.example"}}, 11, "403 " + errorBody("forbidden_host")},
      {"no host, HTTP/1.0", {}, 10, "route"},
      {"no host, HTTP/1.1", {}, 11, "400 400 Bad Request: missing required Host header"},
      // The bridge's own origin, in each form of its host, on its port.
      {"own origin, 127.0.0.1", {{"Host", "localhost"}, {"Origin", "http://127.0.0.1:7810"}}, 11, "route"},
      {"own origin, localhost", {{"Host", "localhost"}, {"Origin", "http://localhost:7810"}}, 11, "route"},
      {"own origin, [::1]", {{"Host", "localhost"}, {"Origin", "http://[::1]:7810"}}, 11, "route"},
      {"own origin, listen host", {{"Host", "localhost"}, {"Origin", "http://Bridge.LAN:7810"}}, 11, "route"},
      {"own origin, same-origin fetch",
       {{"Host", "localhost"}, {"Origin", "http://127.0.0.1:7810"}, {"Sec-Fetch-Site", "same-origin"}},
       11,
       "route"},
      // Another port of this machine is another site's page.
      {"another loopback port", {{"Host", "localhost"}, {"Origin", "http://localhost:5173"}}, 11, forbidden},
      {"another port of 127.0.0.1", {{"Host", "localhost"}, {"Origin", "http://127.0.0.1:3000"}}, 11, forbidden},
      {"other loopback address", {{"Host", "localhost"}, {"Origin", "http://127.0.0.2:7810"}}, 11, forbidden},
      {"own port, https", {{"Host", "localhost"}, {"Origin", "https://127.0.0.1:7810"}}, 11, forbidden},
      {"own port, no brackets", {{"Host", "localhost"}, {"Origin", "http://::1:7810"}}, 11, forbidden},
      {"listen host, other port", {{"Host", "localhost"}, {"Origin", "https://bridge.lan"}}, 11, forbidden},
      {"allowed origin", {{"Host", "localhost"}, {"Origin", "https://cockpit.example:8443"}}, 11, "route"},
      {"allowed origin, cross-site fetch",
       {{"Host", "localhost"}, {"Origin", "https://cockpit.example:8443"}, {"Sec-Fetch-Site", "cross-site"}},
       11,
       "route"},
      {"allowed origin, other port", {{"Host", "localhost"}, {"Origin", "https://cockpit.example"}}, 11, forbidden},
      {"foreign origin", {{"Host", "localhost"}, {"Origin", "https://evil.example"}}, 11, forbidden},
      {"null origin", {{"Host", "localhost"}, {"Origin", "null"}}, 11, forbidden},
      {"user info in origin", {{"Host", "localhost"}, {"Origin", "http://localhost@evil.example"}}, 11, forbidden},
      {"user info before the own origin",
       {{"Host", "localhost"}, {"Origin", "http://evil.example@127.0.0.1:7810"}},
       11,
       forbidden},
      // What an <img>, a link or a form of another page sends: no Origin on
      // a GET, but the browser says where it comes from.
      {"cross-site, no Origin", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, 11, forbidden},
      {"same-site, no Origin", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-site"}}, 11, forbidden},
      {"cross-site in other case", {{"Host", "localhost"}, {"Sec-Fetch-Site", " Cross-Site "}}, 11, forbidden},
      {"same-site from another loopback port",
       {{"Host", "localhost"}, {"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-site"}},
       11,
       forbidden},
      {"same-origin, no Origin", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}}, 11, "route"},
      {"typed into the address bar", {{"Host", "localhost"}, {"Sec-Fetch-Site", "none"}}, 11, "route"},
      {"no browser headers (curl, scripts)", {{"Host", "localhost"}}, 11, "route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = request("GET", "/api/ping", c.headers);
    r.version = c.version;
    Dispatch d = server_.dispatch(r);
    // A Dispatch holds either the endpoint to run or a finished refusal. Getting an endpoint shows
    // that the host and origin checks passed; the endpoint is not run here, so token and method
    // play no part.
    if (std::holds_alternative<const Endpoint*>(d)) {
      EXPECT_EQ("route", c.want);
    } else {
      const Response& w = std::get<Response>(d);
      // Status and body are joined by a space to compare both at once. The missing Host case
      // therefore expects "400 400 Bad Request": the status, then a plain text body that begins
      // with the same number.
      EXPECT_EQ(std::to_string(w.status) + " " + w.body, c.want);
    }
  }
}

TEST_F(HandlersTest, OwnOriginsFollowThePortServed) {
  struct Case {
    uint16_t port;
    const char* origin;
    bool accepted;
  };
  const Case cases[] = {
      {0, "http://127.0.0.1:0", false},  // the port is not known yet
      {0, "http://127.0.0.1", false},
      {43117, "http://127.0.0.1:43117", true},
      {43117, "http://127.0.0.1:7810", false},
      {43117, "http://127.0.0.1", false},
      {80, "http://localhost", true},  // browsers leave out port 80
      {80, "http://localhost:80", true},
      {80, "http://localhost:8080", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.origin);
    // The port changes on one and the same server between calls, so acceptsOrigin has to follow
    // the current listenPort; own origins worked out once and kept would fail from the third case
    // on.
    server_.listenPort = c.port;
    EXPECT_EQ(server_.acceptsOrigin(c.origin), c.accepted);
  }
}

// Comparing whole vectors fixes the order as well as the names, so a route that is added, dropped
// or moved must be changed here too. Patterns ending in a slash serve the paths below them, such
// as /api/events/x for /api/events/.
TEST_F(HandlersTest, RouteTableRegistersEveryRouteInOrder) {
  EXPECT_EQ(server_.mux().patterns(),
            (std::vector<std::string>{"/api/ping", "/api/run", "/api/runs", "/api/events/", "/api/watch/",
                                      "/api/ws/events/", "/api/mcp/audit", "/api/mcp/manifest", "/api/mcp/status",
                                      "/api/mcp/start", "/api/mcp/stop", "/api/mcp/open", "/api/mcp/tools/",
                                      "/api/mcp/call", "/api/mcp/resume", "/api/subcli/profiles", "/api/subcli/spawn",
                                      "/api/subcli/result", "/api/telegram/start", "/api/telegram/status",
                                      "/api/telegram/stop", "/api/approvals", "/api/approvals/", "/api/approve",
                                      "/api/deny", "/api/health/check", "/api/automation/mode",
                                      "/api/runs/summary", "/cockpit/"}));
}

TEST_F(HandlersTest, PostRoutesRefuseBeforeTheirBodyIsRead) {
  server_.token = "s3cret";
  // Host is localhost in every case so that dispatch lets the request through and the outcome
  // rests on precheck.
  const Headers token = {{"Host", "localhost"}, {"x-bridge-token", "s3cret"}};
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string want;  // empty: the checks pass and a POST body is read
  };
  const Case cases[] = {
      {"GET", "/api/run", {{"Host", "localhost"}}, errorBody("method_not_allowed")},
      {"POST", "/api/run", {{"Host", "localhost"}}, errorBody("unauthorized")},
      {"POST", "/api/run", token, ""},
      {"PUT", "/api/automation/mode", {{"Host", "localhost"}}, errorBody("unauthorized")},
      {"PUT", "/api/automation/mode", token, errorBody("method_not_allowed")},
      {"POST", "/api/automation/mode", token, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Dispatch d = server_.dispatch(request(c.method, c.target, c.headers));
    // Neither a wrong method nor a missing token is refused by dispatch: it still returns the
    // endpoint, and the refusal comes from precheck. The assertion must come before std::get,
    // which would throw on a Response.
    ASSERT_TRUE(std::holds_alternative<const Endpoint*>(d));
    const Endpoint* endpoint = std::get<const Endpoint*>(d);
    // readsBody holds for the endpoint whatever the method or token, so it tells the caller to run
    // precheck before it takes in a body.
    EXPECT_TRUE(endpoint->readsBody);
    // precheck returns an optional refusal. No value means the request may go on, which the
    // comparison below turns into an empty string.
    auto refused = endpoint->precheck(request(c.method, c.target, c.headers));
    EXPECT_EQ(refused ? refused->body : "", c.want);
  }
}

TEST_F(HandlersTest, RunCreateDefaultsTheSourceAndReportsCreationErrors) {
  // The key is written "TASK" on purpose: field names are matched without regard to letter case.
  const Response created = server_.handleRunCreate(request("POST", "/api/run", {}, R"({"TASK": "fix the build"})"));
  ASSERT_EQ(created.status, 200);
  auto parsed = base::parseJson(created.body);
  ASSERT_TRUE(parsed.has_value());
  const std::string runId(parsed->as_object().at("run_id").as_string());
  EXPECT_EQ(created.body, "{\n  \"run_id\": \"" + runId + "\"\n}\n");
  auto list = home_.list(runId);
  // Creating a run writes three events at once. The first carries the task as its message and the
  // source in its payload, here "bridge" because the request named none.
  ASSERT_EQ(list.events.size(), 3u);
  EXPECT_EQ(list.events[0].message, "fix the build");
  EXPECT_EQ(list.events[0].payload.at("source"), "bridge");

  // Text after the first JSON value is ignored, so " trailing" does not make the body invalid. The
  // source is stored as sent: " cockpit " keeps its spaces.
  const Response cockpit =
      server_.handleRunCreate(request("POST", "/api/run", {}, R"({"task": "t", "source": " cockpit "} trailing)"));
  ASSERT_EQ(cockpit.status, 200);
  // Plain auto copies the string out. The parsed document is a temporary that ends with this
  // statement, so a reference into it would dangle on the next line.
  auto id = base::parseJson(cockpit.body)->as_object().at("run_id").as_string();
  EXPECT_EQ(home_.list(std::string(id)).events[0].payload.at("source"), " cockpit ");

  // Spaces do not make a task: it is judged blank although the source above was kept untrimmed.
  const Response blank = server_.handleRunCreate(request("POST", "/api/run", {}, R"({"task": "   "})"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, errorBody("runs: empty task"));
  // A body of null decodes as a request with no fields set, so the error is the one for an empty
  // task and not invalid_json.
  const Response null = server_.handleRunCreate(request("POST", "/api/run", {}, "null"));
  EXPECT_EQ(null.body, errorBody("runs: empty task"));
}

TEST_F(HandlersTest, UndecodableBodiesAreInvalidJSON) {
  // The bodies fail in different ways: nothing to parse, an object cut short, a top-level value
  // that is not an object, a field of the wrong type, and a trailing comma. A wrong type in source
  // is refused even though source may be left out.
  for (const char* body : {"", "  \n", "{", "[]", "\"task\"", "5", R"({"task": 5})", R"({"source": true})",
                           R"({"task": ["a"]})", "{\"task\": \"a\",}"}) {
    SCOPED_TRACE(body);
    const Response w = server_.handleRunCreate(request("POST", "/api/run", {}, body));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, errorBody("invalid_json"));
  }
  // Checked once after all the bodies: a refusal must not leave a run behind.
  EXPECT_TRUE(home_.ctx.eventStore->RunIDs()->empty());
}

// A task whose first event would be past the log's line limit creates no
// run: the error names the limit, and nothing is written.
TEST_F(HandlersTest, RunCreateRefusesATaskPastTheLineLimit) {
  // 70000 characters of task alone exceed the 65535 bytes a line may have, before the rest of the
  // event is added.
  const Response w =
      server_.handleRunCreate(request("POST", "/api/run", {}, R"({"task": ")" + std::string(70000, 't') + "\"}"));
  EXPECT_EQ(w.status, 400);
  auto doc = base::parseJson(w.body);
  ASSERT_TRUE(doc.has_value());
  // Just the end of the message is compared, the part that names the limit and says nothing was
  // written.
  EXPECT_TRUE(std::string(doc->at("error").as_string())
                  .ends_with("is over the log's line limit of 64 KiB (65535 bytes "
                             "before the line feed); nothing was written"))
      << w.body;
  EXPECT_TRUE(home_.ctx.eventStore->RunIDs()->empty());
}

TEST_F(HandlersTest, RunsListsEveryReadableRunWithItsStatusAndTask) {
  // With no runs the answer holds an empty array, not null, unlike the events of an unknown run.
  EXPECT_EQ(server_.handleRuns(request("GET", "/api/runs")).body, "{\n  \"runs\": []\n}\n");

  // Two events show where the fields come from: status is the type of the last event,
  // step.started, and message is the text of the first, "first <task>".
  home_.append("run_20250301_000000_000000001", "run.created", "first <task>");
  home_.append("run_20250301_000000_000000001", "step.started", "going");
  home_.append("automation", "automation.mode.changed", "changed");
  // The first line is a good event and the second is not JSON. One bad line takes the whole run
  // out of the list, without failing the answer for the others.
  home_.writeLog("broken", "{\"id\":\"e\",\"run_id\":\"broken\",\"type\":\"x\"}\nnot json\n");
  // A run directory without a log is still listed, with status "unknown" and an empty message.
  ASSERT_TRUE(platform::mkdirAll(home_.ctx.eventStore->runsDir() + "/empty", 0755).has_value());
  const Response w = server_.handleRuns(request("GET", "/api/runs"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\n"
            "  \"runs\": [\n"
            "    {\n"
            "      \"run_id\": \"run_20250301_000000_000000001\",\n"
            "      \"status\": \"step.started\",\n"
            "      \"message\": \"first \\u003ctask\\u003e\"\n"
            "    },\n"
            "    {\n"
            "      \"run_id\": \"empty\",\n"
            "      \"status\": \"unknown\",\n"
            "      \"message\": \"\"\n"
            "    },\n"
            "    {\n"
            "      \"run_id\": \"automation\",\n"
            "      \"status\": \"automation.mode.changed\",\n"
            "      \"message\": \"changed\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

// The list the bridge keeps between requests follows every change to the
// logs, whoever makes it, and answers the bytes a fresh read gives.
TEST_F(HandlersTest, RunsAnswerKeptBetweenRequestsFollowsEveryChange) {
  home_.append("run_1", "run.created", "one");
  home_.append("run_2", "run.created", "two");
  // kept asks the fixture's server again and again, so it may answer from what it holds; fresh
  // builds a new server for each call, which has nothing held and must read the logs.
  auto kept = [&] { return server_.handleRuns(request("GET", "/api/runs")).body; };
  auto fresh = [&] { return bridgeServer(home_.ctx).handleRuns(request("GET", "/api/runs")).body; };
  const std::string runs = home_.ctx.eventStore->runsDir();
  const std::string line = "{\"id\":\"e\",\"run_id\":\"r\",\"type\":\"step.started\"}\n";
  // The changes build on each other and their order counts: the bad line takes run_2 out of the
  // list, and the replaced log at the end brings it back. run_1 gets its new line before it is
  // removed.
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"a line appended", [&] { ASSERT_TRUE(platform::appendFile(runs + "/run_1/events.jsonl", line, 0644)); }},
      {"a run made", [&] { home_.append("run_3", "run.created", "three"); }},
      {"a bad line", [&] { ASSERT_TRUE(platform::appendFile(runs + "/run_2/events.jsonl", "nope\n", 0644)); }},
      {"a run removed", [&] { ASSERT_TRUE(platform::removeAll(runs + "/run_1")); }},
      {"a log replaced", [&] { home_.writeLog("run_2", line); }},
  };
  std::string before = kept();
  EXPECT_EQ(before, fresh());
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.change();
    const std::string now = kept();
    // The answer has to differ from the one before, or a change that had no effect would let the
    // comparison with fresh pass without testing anything.
    EXPECT_NE(now, before);
    EXPECT_EQ(now, fresh());
    // A second request with no change in between must give the same bytes as the first.
    EXPECT_EQ(kept(), now);
    before = now;
  }
}

// Pages of the list for a client that asks: newest first, at most limit
// runs, after the one named by before.
TEST_F(HandlersTest, RunsComeInPagesWhenAskedFor) {
  for (const char* id : {"run_1", "run_2", "run_3", "run_4"}) home_.append(id, "run.created", "task");
  // Collects the run ids of an answer in the order they appear, each followed by a space, so that
  // a page can be compared as one string, such as "run_4 run_3 ".
  auto idsIn = [](const std::string& body) {
    std::string ids;
    for (size_t at = body.find("\"run_id\": \""); at != std::string::npos;
         at = body.find("\"run_id\": \"", at + 1)) {
      // The text searched for, "run_id": " with its quotes, is 11 characters long, so at + 11 is
      // the first character of the id; the id runs to the next quote.
      const size_t from = at + 11;
      ids += body.substr(from, body.find('"', from) - from) + " ";
    }
    return ids;
  };
  // before is exclusive: with limit=2 the first page ends at run_3, and before=run_3 goes on with
  // run_2. It need not name an existing run: zzz sorts after all four, so the whole list follows.
  // After the oldest run the page is empty and still answered with 200.
  const struct {
    const char* target;
    const char* ids;
  } pages[] = {
      {"/api/runs", "run_4 run_3 run_2 run_1 "},
      {"/api/runs?limit=2", "run_4 run_3 "},
      {"/api/runs?limit=2&before=run_3", "run_2 run_1 "},
      {"/api/runs?before=run_2", "run_1 "},
      {"/api/runs?before=run_1", ""},
      {"/api/runs?limit=9&before=zzz", "run_4 run_3 run_2 run_1 "},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.target);
    const Response w = server_.handleRuns(request("GET", page.target));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(idsIn(w.body), page.ids);
  }
  // A limit that is given must be a positive number. An empty value is refused too, although
  // leaving the parameter out is fine.
  for (const char* bad : {"/api/runs?limit=0", "/api/runs?limit=-1", "/api/runs?limit=x", "/api/runs?limit="}) {
    SCOPED_TRACE(bad);
    const Response w = server_.handleRuns(request("GET", bad));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, errorBody("invalid_limit"));
  }
}

TEST_F(HandlersTest, EventsAnswersTheLogOrSaysWhyNot) {
  // source is put in before n, yet the answer below lists n first: payload keys are written in
  // sorted order. The id is the creation time in nanoseconds since 1970: 1740839103 seconds is
  // 2025-03-01T14:25:03Z, and 123456701 is the fraction.
  home_.append("run_a", "run.created", "task", boost::json::object{{"source", "cli"}, {"n", 2}});
  // The %20 on each side decodes to spaces, which are trimmed before the run is looked up.
  EXPECT_EQ(server_.handleEvents(request("GET", "/api/events/%20run_a%20")).body,
            "{\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"id\": \"evt_1740839103123456701\",\n"
            "      \"run_id\": \"run_a\",\n"
            "      \"type\": \"run.created\",\n"
            "      \"message\": \"task\",\n"
            "      \"payload\": {\n"
            "        \"n\": 2,\n"
            "        \"source\": \"cli\"\n"
            "      },\n"
            "      \"created_at\": \"2025-03-01T14:25:03.123456701Z\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // A run that does not exist is not an error here: its events are null.
  EXPECT_EQ(server_.handleEvents(request("GET", "/api/events/no_such_run")).body, "{\n  \"events\": null\n}\n");

  // The second path decodes to a space and a tab, which trim to nothing, so it is refused like the
  // path with no id at all.
  for (const char* blank : {"/api/events/", "/api/events/%20%09"}) {
    SCOPED_TRACE(blank);
    const Response w = server_.handleEvents(request("GET", blank));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, errorBody("run_id_required"));
  }
  // The escaped slash becomes part of the id and does not split the path, so the store sees "a/b"
  // and refuses it.
  const Response slash = server_.handleEvents(request("GET", "/api/events/a%2Fb"));
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "{\n  \"error\": \"events: invalid run id \\\"a/b\\\"\"\n}\n");
  home_.writeLog("broken", "not json\n");
  EXPECT_EQ(server_.handleEvents(request("GET", "/api/events/broken")).status, 404);
}

TEST_F(HandlersTest, EventsOfALargeLogAreSentWhileReadWithTheSameBytes) {
  // One event's indented text, as the answer for a short log holds it.
  // Its arguments hold a secret, which every answer masks.
  const std::string line =
      R"({"id":"evt_1","run_id":"big","type":"mcp.call.requested","module_id":"filesystem","message":")" +
      std::string(300, 'm') + R"(","payload":{"args":{"path":"a","password":"hunter2"}},)" +
      R"("created_at":"2025-03-01T14:25:03Z"})" + "\n";
  // The line names run "big" even in the log called one. That lets the block cut from this short
  // answer stand for each event of the large log.
  home_.writeLog("one", line);
  const std::string one = server_.handleEvents(request("GET", "/api/events/one")).body;
  const std::string open = "{\n  \"events\": [\n", close = "\n  ]\n}\n";
  ASSERT_TRUE(one.starts_with(open) && one.ends_with(close)) << one;
  // Cuts away the fixed opening and closing text, which leaves the indented text of the single
  // event without any separator.
  const std::string block = one.substr(open.size(), one.size() - open.size() - close.size());
  EXPECT_EQ(block.find("hunter2"), std::string::npos) << block;

  // Well past the size that is answered whole.
  const size_t count = 10000;
  // A line is 485 bytes with its line feed, so 10000 of them make a log of about 4.85 MB.
  std::string log;
  for (size_t i = 0; i < count; ++i) log += line;
  home_.writeLog("big", log);
  Response w = server_.handleEvents(request("GET", "/api/events/big"));
  EXPECT_EQ(w.status, 200);
  // pieces marks an answer that is produced while it is sent. The log must not change by being
  // replaced until wholeBody has drawn them all.
  ASSERT_TRUE(w.pieces) << "a large log is answered while it is read";
  // What is appended after the answer began is left for the next read.
  home_.append("big", "run.completed", "late", {});
  auto body = w.wholeBody();
  ASSERT_TRUE(body.has_value()) << body.error().message();
  std::string expected = open;
  // The separator goes before each block but the first, so 10000 events have 9999 of them and none
  // stands before the closing bracket.
  for (size_t i = 0; i < count; ++i) expected += (i == 0 ? "" : ",\n") + block;
  expected += close;
  EXPECT_EQ(*body, expected);

  // A bad line at the very end still makes the answer 404 before any of it.
  home_.writeLog("bad_end", log + "not json\n");
  Response bad = server_.handleEvents(request("GET", "/api/events/bad_end"));
  EXPECT_EQ(bad.status, 404);
  // The 404 has to be a whole answer: once pieces were being sent, the status could no longer
  // change.
  EXPECT_FALSE(bad.pieces);
  // A log cut short while it is sent ends the answer with an error.
  home_.writeLog("shrinks", log);
  Response shrinking = server_.handleEvents(request("GET", "/api/events/shrinks"));
  ASSERT_TRUE(shrinking.pieces);
  // The log shrinks to one line after the answer was started, so the bytes still to be sent are
  // gone. The status is settled by then, and the failure can show just as an error from wholeBody.
  home_.writeLog("shrinks", line);
  EXPECT_FALSE(shrinking.wholeBody().has_value());
}

TEST_F(HandlersTest, WatchReadsItsParametersLeniently) {
  struct Case {
    std::string query;
    int waitSeconds;
  };
  // Whole seconds from 1 to 60 are taken, with spaces around them trimmed. Anything else falls
  // back to the default of 25 and is not moved to the nearest limit: 61 gives 25, not 60.
  const Case cases[] = {{"", 25},
                        {"timeout_sec=1", 1},
                        {"timeout_sec=60", 60},
                        {"timeout_sec=%207%20", 7},
                        {"timeout_sec=0", 25},
                        {"timeout_sec=61", 25},
                        {"timeout_sec=600", 25},
                        {"timeout_sec=-5", 25},
                        {"timeout_sec=abc", 25},
                        {"timeout_sec=1.5", 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = server_.handleWatch(request("GET", "/api/watch/run_a?" + c.query));
    ASSERT_TRUE(std::holds_alternative<LongPoll>(reply));
    EXPECT_EQ(std::get<LongPoll>(reply).wait, std::chrono::seconds(c.waitSeconds));
    EXPECT_EQ(std::get<LongPoll>(reply).interval, std::chrono::milliseconds(300));
  }
  // A missing run id is answered at once with a plain Response; no LongPoll is made for it.
  EXPECT_EQ(answer(server_.handleWatch(request("GET", "/api/watch/%20"))).body, errorBody("run_id_required"));
}

TEST_F(HandlersTest, WatchAnswersNewEventsOrAnEmptyResultAtTheDeadline) {
  home_.append("run_a", "run.created", "one");
  home_.append("run_a", "step.started", "two");
  // std::get throws if the handler answers with a plain Response, which fails the test at that
  // point.
  auto poll = [&](const std::string& query) {
    return std::get<LongPoll>(server_.handleWatch(request("GET", "/api/watch/run_a?" + query)));
  };

  // A negative since counts as the start, so both events are returned.
  LongPoll fromStart = poll("since=-3");
  auto first = fromStart.poll();
  ASSERT_TRUE(first.has_value());
  auto doc = base::parseJson(first->body);
  ASSERT_TRUE(doc.has_value());
  // next is the position after the last event returned, the value to send as since in the
  // following request: two events from 0 give 2.
  EXPECT_EQ(doc->as_object().at("next"), 2);
  EXPECT_EQ(doc->as_object().at("done"), false);
  EXPECT_EQ(doc->as_object().at("events").as_array().size(), 2u);
  EXPECT_TRUE(first->body.starts_with("{\n  \"done\": false,\n  \"events\": [\n    {\n      \"id\": "));

  LongPoll caughtUp = poll("since=2&timeout_sec=1");
  // No value means there is nothing new yet and the poll may be tried again. The same object is
  // polled once more after the append below and then finds the event.
  EXPECT_FALSE(caughtUp.poll().has_value());
  // expire gives the answer for the deadline: no events, and next stays where the caller was.
  EXPECT_EQ(caughtUp.expire().body, "{\n  \"done\": false,\n  \"events\": [],\n  \"next\": 2\n}\n");
  home_.append("run_a", "run.completed", "done");
  auto last = caughtUp.poll();
  ASSERT_TRUE(last.has_value());
  doc = base::parseJson(last->body);
  EXPECT_EQ(doc->as_object().at("next"), 3);
  // run.completed ends the run, so done becomes true in the same answer that carries the event.
  EXPECT_EQ(doc->as_object().at("done"), true);
  ASSERT_EQ(doc->as_object().at("events").as_array().size(), 1u);
  EXPECT_EQ(doc->as_object().at("events").as_array()[0].at("type"), "run.completed");

  // The log has three events by now, and the caller asks from 5. The poll waits, and next stays at
  // 5 instead of being pulled back to 3.
  LongPoll ahead = poll("since=5");
  EXPECT_FALSE(ahead.poll().has_value());
  EXPECT_EQ(ahead.expire().body, "{\n  \"done\": false,\n  \"events\": [],\n  \"next\": 5\n}\n");
}

// A log that cannot be read is answered with its error, as the event read
// answers it, at once rather than as an empty answer at the deadline; so is
// a run id the store refuses.
TEST_F(HandlersTest, WatchAnswersTheErrorOfALogThatCannotBeRead) {
  // An id the store refuses gets its 404 straight from the handler, before any polling; the cases
  // below find their error in the first poll.
  const Response refused = answer(server_.handleWatch(request("GET", "/api/watch/a%2Fb")));
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "{\n  \"error\": \"events: invalid run id \\\"a/b\\\"\"\n}\n");

  const std::string good = R"({"id":"e","run_id":"bad","type":"x"})";
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"line past the limit", good + "\n" + std::string(70000, 'x') + "\n", "line too long: more than 64 KiB"},
      {"line that is not JSON", good + "\nnot json\n", "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.writeLog("bad", c.text);
    // The bad line has index 1, so these positions lie before it, on it and past it. The error
    // must be the same for each, because the lines ahead of the caller's position are decoded too,
    // in order to be counted.
    for (const char* since : {"0", "1", "5"}) {
      SCOPED_TRACE(since);
      LongPoll poll = std::get<LongPoll>(
          server_.handleWatch(request("GET", std::string("/api/watch/bad?timeout_sec=1&since=") + since)));
      auto got = poll.poll();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->status, 404);
      auto doc = base::parseJson(got->body);
      ASSERT_TRUE(doc.has_value());
      const std::string error(doc->as_object().at("error").as_string());
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

TEST_F(HandlersTest, StreamSendsEventsThenHeartbeatsAndEndsOnATerminalEvent) {
  const events::Event one = home_.append("run_a", "run.created", "one");
  home_.append("run_a", "step.started", "two");
  // since=1 leaves out the event at index 0, so the first tick carries "two" alone.
  const Reply reply = server_.handleWSEvents(request("GET", "/api/ws/events/run_a?since=1"));
  ASSERT_TRUE(std::holds_alternative<EventStream>(reply));
  EventStream stream = std::get<EventStream>(reply);
  EXPECT_EQ(stream.interval, std::chrono::milliseconds(350));

  StreamTick tick = stream.tick();
  EXPECT_FALSE(tick.end);
  // A stream message is compact JSON on one line and ends with a line feed, unlike the indented
  // bodies of the other answers.
  EXPECT_EQ(tick.message,
            R"({"done":false,"events":[{"id":"evt_1740839103123456702","run_id":"run_a","type":"step.started",)"
            R"("message":"two","created_at":"2025-03-01T14:25:03.123456702Z"}],"next":2})"
            "\n");
  // With nothing new each tick is a heartbeat, and the position does not move between them. next
  // is the stream's position, and observed_count is the number of events in the log.
  for (int i = 0; i < 2; ++i) {
    tick = stream.tick();
    EXPECT_FALSE(tick.end);
    EXPECT_EQ(tick.message,
              R"({"done":false,"events":[],"heartbeat":true,"next":2,"observed_count":2,"run_id":"run_a"})"
              "\n");
  }
  // Both events are picked up by one tick. step.completed does not end the stream; run.failed
  // does, and it is sent in the same message that sets done.
  home_.append("run_a", "step.completed", "<three>");
  home_.append("run_a", "run.failed", "four");
  tick = stream.tick();
  EXPECT_TRUE(tick.end);
  auto doc = base::parseJson(tick.message);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->as_object().at("done"), true);
  EXPECT_EQ(doc->as_object().at("next"), 4);
  EXPECT_EQ(doc->as_object().at("events").as_array().size(), 2u);
  EXPECT_NE(tick.message.find(R"("message":"\u003cthree\u003e")"), std::string::npos);
  (void)one;
}

TEST_F(HandlersTest, StreamAheadOfTheLogReportsItsOwnPosition) {
  home_.append("run_a", "run.created", "one");
  // The stream starts at 7 in a log of one event: next keeps the requested position while
  // observed_count tells the real length.
  EventStream stream = std::get<EventStream>(server_.handleWSEvents(request("GET", "/api/ws/events/run_a?since=7")));
  EXPECT_EQ(stream.tick().message,
            R"({"done":false,"events":[],"heartbeat":true,"next":7,"observed_count":1,"run_id":"run_a"})"
            "\n");
  // A run without a log is not an error for a stream. It gets heartbeats with both numbers at 0,
  // so a client can connect before the run exists.
  EventStream unknown = std::get<EventStream>(server_.handleWSEvents(request("GET", "/api/ws/events/nothing")));
  EXPECT_EQ(unknown.tick().message,
            R"({"done":false,"events":[],"heartbeat":true,"next":0,"observed_count":0,"run_id":"nothing"})"
            "\n");
}

TEST_F(HandlersTest, StreamRunIdIsDecodedOnceMoreAndTrimmed) {
  home_.append("run1", "run.created", "one");
  struct Case {
    std::string target;
    std::string runId;  // empty: 400 run_id_required
  };
  // "run%2531" is decoded once to "run%31" and again to "run1". After the second decoding a "?"
  // cuts off the rest, so "run1?x=1" is run1 as well, and slashes and spaces at the ends are
  // dropped, which leaves nothing of "%2F%2F".
  const Case cases[] = {
      {"/api/ws/events/run%2531", "run1"},  // escaped twice
      {"/api/ws/events/%20run1%20", "run1"},
      {"/api/ws/events/run1/", "run1"},
      {"/api/ws/events/run1%3Fx%3D1", "run1"},  // a "?" that arrived escaped
      {"/api/ws/events/run%25zz", "run%zz"},    // not decodable again: used as it is
      {"/api/ws/events/", ""},
      {"/api/ws/events/%2F%2F", ""},
      {"/api/ws/events/%20", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = server_.handleWSEvents(request("GET", c.target));
    if (c.runId.empty()) {
      EXPECT_EQ(answer(reply).status, 400);
      EXPECT_EQ(answer(reply).body, errorBody("run_id_required"));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<EventStream>(reply));
    // The id can be looked for in either kind of message: run1 has an event, which names its run,
    // and a run without events gets a heartbeat, which names it too.
    const std::string message = std::get<EventStream>(reply).tick().message;
    EXPECT_NE(message.find("\"run_id\":\"" + c.runId + "\""), std::string::npos) << message;
  }
  // "a%252Fb" decodes twice to "a/b", which the store refuses. The handler still returns a stream,
  // so the error arrives as its first message and that tick ends it.
  EventStream refused = std::get<EventStream>(server_.handleWSEvents(request("GET", "/api/ws/events/a%252Fb")));
  const StreamTick tick = refused.tick();
  EXPECT_TRUE(tick.end);
  EXPECT_EQ(tick.message, R"({"error":"events: invalid run id \"a/b\""})"
                          "\n");
}

// A catch-up longer than one message goes out in parts that follow at once,
// each with its own next; together they hold every event once, in order.
TEST_F(HandlersTest, StreamSendsALongCatchUpInParts) {
  constexpr int kEvents = 400;
  // Each payload holds the event's own index, which is checked on arrival. With 10000 characters
  // of message each, the 400 events come to about 4 MB, and just the last one is terminal.
  for (int i = 0; i < kEvents; ++i) {
    home_.append("run_a", i + 1 == kEvents ? "run.completed" : "step", std::string(10000, 'm'),
                 boost::json::object{{"i", i}});
  }
  EventStream stream = std::get<EventStream>(server_.handleWSEvents(request("GET", "/api/ws/events/run_a?since=3")));
  // Starts at 3 like since, so 397 events are due.
  int expected = 3, messages = 0;
  for (bool end = false; !end;) {
    const StreamTick tick = stream.tick();
    ++messages;
    auto doc = base::parseJson(tick.message);
    ASSERT_TRUE(doc.has_value());
    const auto& events = doc->as_object().at("events").as_array();
    // While parts are still due a tick must bring events; a heartbeat in between would fail here.
    ASSERT_FALSE(events.empty());
    // expected moves on by one for each event and is not reset between messages, so a gap, a
    // repeat or a swap at the border of two parts is caught.
    for (const auto& e : events) EXPECT_EQ(e.at("payload").at("i"), expected++);
    EXPECT_EQ(doc->as_object().at("next"), expected);
    EXPECT_EQ(doc->as_object().at("done"), expected == kEvents);
    // more tells the sender to call tick again without waiting for the interval. It must be off on
    // the last part.
    EXPECT_EQ(tick.more, expected < kEvents);
    end = tick.end;
  }
  EXPECT_EQ(expected, kEvents);
  // At least three messages are needed to have a part in the middle, one that neither starts nor
  // ends the catch-up.
  EXPECT_GE(messages, 3);
}

// Several processes append at once, one line per write and some lines tens
// of KiB long, so readers meet lines still being written. Streams and
// long-poll chains following the run each see every event once, in log
// order, and never an error. Windows has no fork: there the writers are
// threads of this process.
TEST(FeedTest, EveryEventOnceInOrderWhileProcessesAppend) {
  TempHome home;
  constexpr int kWriters = 4, kEach = 120;
  // Writes one writer's events in order of i and returns how many appends failed.
  auto appendAll = [&](int p) {
    int failures = 0;
    for (int i = 0; i < kEach; ++i) {
      // Every fourth message is long, between 20000 and 49999 characters, the others under 600: i
      // = 4 gives 20000 + 3988 = 23988, i = 1 gives 37. Even the longest stays below the log's
      // line limit with the rest of the event added.
      const size_t len = i % 4 == 0 ? 20000 + static_cast<size_t>(i * 997 % 30000) : static_cast<size_t>(i * 37 % 600);
      events::Event e{.runId = "r", .type = "load", .message = std::string(len, static_cast<char>('a' + p))};
      // Writer and number together identify an event, so each one can be recognised later wherever
      // it ended up in the log.
      e.payload["p"] = p;
      e.payload["i"] = i;
      if (!home.ctx.eventStore->Append(e)) ++failures;
    }
    return failures;
  };
#ifdef _WIN32
  std::vector<std::thread> writers;
  // Atomic because the writer threads add to it at the same time.
  std::atomic<int> failures = 0;
  for (int p = 0; p < kWriters; ++p) writers.emplace_back([&, p] { failures += appendAll(p); });
#else
  // The writers start before any thread of this process does.
  std::vector<pid_t> writers;
  for (int p = 0; p < kWriters; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the destructors and exit handlers it inherited from the
    // test process. Memory is not shared after fork, so the exit status is what tells the parent
    // whether an append failed.
    if (pid == 0) _exit(appendAll(p) == 0 ? 0 : 1);
    writers.push_back(pid);
  }
#endif
  bridgeServer server(home.ctx);
  struct Seen {
    std::vector<std::string> events;  // "p/i" or the type
    std::string error;
  };
  // Names an event "p/i", such as "2/17". The closing event has no payload and is named by its
  // type.
  auto key = [](const boost::json::value& e) {
    const auto& obj = e.as_object();
    if (const auto* payload = obj.if_contains("payload")) {
      return std::to_string(payload->at("p").as_int64()) + "/" + std::to_string(payload->at("i").as_int64());
    }
    return std::string(obj.at("type").as_string());
  };
  // Bounds the readers, so that an end that never arrives fails the test with "no end" instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Entries 0 to 2 belong to the streams and 3 and 4 to the long polls. Each thread writes its own
  // entry alone, so no lock is needed, as long as the vector keeps its size while they run.
  std::vector<Seen> seen(5);
  std::vector<std::thread> readers;
  for (int s = 0; s < 3; ++s) {
    readers.emplace_back([&, s] {
      EventStream stream = std::get<EventStream>(server.handleWSEvents(request("GET", "/api/ws/events/r")));
      while (std::chrono::steady_clock::now() < deadline) {
        const StreamTick tick = stream.tick();
        auto doc = base::parseJson(tick.message);
        if (!doc || doc->as_object().contains("error")) {
          seen[s].error = tick.message;
          return;
        }
        for (const auto& e : doc->as_object().at("events").as_array()) seen[s].events.push_back(key(e));
        if (tick.end) return;
        // Waits 3 ms instead of the stream's own interval, to read often while lines are being
        // written, and not at all when another part is due.
        if (!tick.more) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      seen[s].error = "no end";
    });
  }
  for (int c = 3; c < 5; ++c) {
    readers.emplace_back([&, c] {
      int64_t since = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        // A new LongPoll is made each time round, as for a client sending one request after
        // another; since is all that carries over. When poll has no answer, since stays the same
        // and the next request asks again.
        LongPoll poll = std::get<LongPoll>(
            server.handleWatch(request("GET", "/api/watch/r?timeout_sec=1&since=" + std::to_string(since))));
        auto answer = poll.poll();
        if (!answer) {
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
          continue;
        }
        auto doc = base::parseJson(answer->body);
        if (!doc) {
          seen[c].error = answer->body;
          return;
        }
        for (const auto& e : doc->as_object().at("events").as_array()) seen[c].events.push_back(key(e));
        // Taken after the events were recorded, so the next request starts just past them. An
        // answer that sets done has its events kept before the thread returns.
        since = doc->as_object().at("next").as_int64();
        if (doc->as_object().at("done").as_bool()) return;
      }
      seen[c].error = "no end";
    });
  }
#ifdef _WIN32
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
#else
  // Each child is waited for, and a crash counts as a failure as much as a non-zero status does.
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  // Appended after all writers have finished, so it is the last line of the log. Written earlier,
  // it would end the readers while events were still to come.
  home.append("r", "run.completed");
  // The joins must come before seen is read below, as the readers fill it until they return.
  for (auto& r : readers) r.join();

  const events::ListResult list = home.list("r");
  ASSERT_TRUE(list.ok());
  // Four writers with 120 events each and the closing one make 481.
  ASSERT_EQ(list.events.size(), static_cast<size_t>(kWriters * kEach + 1));
  // The expected order is read from the log itself, since how the writers interleave is different
  // each time.
  std::vector<std::string> want;
  for (const auto& e : list.events) {
    want.push_back(e.payload.empty() ? e.type
                                     : std::to_string(e.payload.at("p").as_int64()) + "/" +
                                           std::to_string(e.payload.at("i").as_int64()));
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i < 3 ? "stream " + std::to_string(i) : "long poll " + std::to_string(i));
    EXPECT_EQ(seen[i].error, "");
    // Equality of the whole lists covers lost events, repeated ones and wrong order together.
    EXPECT_EQ(seen[i].events, want);
  }
}

TEST(DecodeTest, ParsesDecimalsStrictly) {
  // A sign is accepted, but spaces are not, so a caller that allows them, as the timeout of the
  // watch request does, has to trim first. The 64-bit limits themselves parse, and one above the
  // maximum gives no value; it is neither wrapped nor cut to the limit.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"15", 15},
      {"+7", 7},
      {"-3", -3},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Compares optionals: a refused text matches nullopt alone, so a parser that returned 0 for
    // bad input would fail.
    EXPECT_EQ(parseDecimal(text), want);
  }
}

}  // namespace
}  // namespace plr::bridge
