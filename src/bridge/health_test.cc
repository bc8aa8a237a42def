// The health report: its checks and score for whole installations, the
// event it records, and the gateway call made only when the health route
// exists, against a fake gateway on loopback.
#include "bridge/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "bridge/server.h"
#include "bridge/test_support.h"
#include "bridge/transport.h"
#include "ops/telegram.h"
#include "platform/platform.h"

namespace plr::bridge {
namespace {

using testing::errorBody;
using testing::FakeGateway;
using testing::maskTimes;
using testing::request;
using testing::serve;
using testing::TempHome;

// What can be present or missing in an installation.
struct Installation {
  // The defaults describe a healthy installation, so a test names just the parts it wants missing
  // or different.
  bool runs = true;
  std::string mainModel = "minimax-2.5";
  std::string healthTier = "health_score_fast";
  bool route = true;
  bool module = true;
  bool telegram = true;
  // 0: no gateway configured; otherwise the status it answers with.
  int gateway = 200;
};

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values inherited from the shell that runs the tests must not reach the code under test.
    for (const char* v : {"SOLVANE_OS_PORTABLE_ROOT", "SOLVANE_OS_MODULE_REGISTRY"}) unsetenv(v);
    setenv("SOLVANE_OS_V3_NO_HOST_MCP", "1", 1);
  }

  // A server over a fresh installation built to the setup.
  std::unique_ptr<bridgeServer> install(const Installation& s) {
    // Each call replaces the previous home, so events recorded by an earlier installation are not
    // seen by the next one.
    home_ = std::make_unique<TempHome>();
    home_->ctx.hostHome = home_->root() + "/host";
    if (!s.runs) std::filesystem::remove_all(home_->home + "/runs");
    auto policy = std::make_shared<models::Policy>();
    policy->MainAgent.Model = s.mainModel;
    // An empty tier leaves the module table unset, which takes the early return in the tier check.
    // A wrong tier such as "health_score" gets as far as the comparison instead.
    if (!s.healthTier.empty()) {
      policy->ModuleAgents.emplace();
      models::AgentPolicy agent;
      agent.AgentID = "health-score-worker";
      agent.ModelTier = s.healthTier;
      (*policy->ModuleAgents)["health_score"] = agent;
    }
    home_->ctx.modelPolicy = policy;
    if (s.module) {
      EXPECT_TRUE(platform::mkdirAll(home_->home + "/bin", 0755).has_value());
      // The link in the bin directory is what discovery counts: with it the note reads "Installed
      // modules: 1", without it 0.
      EXPECT_EQ(symlink(PLR_FIXTURE_MODULE, (home_->home + "/bin/solvane-mcp-fixture").c_str()), 0);
    }
    if (s.telegram) {
      // This very process stands in for the service: alive, and started
      // before its PID file was written.
      const std::string pidPath = ops::telegramPIDPath(home_->ctx);
      // The directory has to exist before the PID file can be written into it.
      EXPECT_TRUE(platform::mkdirAll(platform::dirName(pidPath), 0755).has_value());
      EXPECT_TRUE(platform::writeFile(pidPath, std::to_string(getpid()) + "\n", 0644).has_value());
    }
    auto server = std::make_unique<bridgeServer>(home_->ctx);
    // An empty route entry is enough, because the health check asks just whether the key is
    // present.
    if (s.route) server->routes.Routes["health_score_fast"] = {};
    // This route is there in every setup, so a missing health route is tested against a table that
    // is not empty.
    server->routes.Routes["heartbeat_fast"] = {};
    if (s.gateway != 0) {
      // The spaces and the line feed around the sentence are deliberate: the event must hold the
      // trimmed "All clear.". Any other status answers "boom", which must show up in the recorded
      // error.
      gateway_ = std::make_unique<FakeGateway>(
          s.gateway, s.gateway == 200 ? R"({"choices": [{"message": {"content": "  All clear.\n"}}]})" : "boom\n");
      // The base address ends in a slash, and the request path is still expected to be
      // /v1/chat/completions with no doubled slash.
      server->newAPIBaseURL = gateway_->url() + "/";
      server->newAPIKey = "gateway-key";
    }
    return server;
  }

  // The last "health.checked" event, as agent, message and payload.
  std::string lastEvent() {
    auto list = home_->list("health");
    if (list.events.empty()) return "<none>";
    const events::Event& e = list.events.back();
    return e.type + " " + e.agentId + "|" + e.message + "|" + base::encodeCompact(e.payload);
  }

  std::unique_ptr<TempHome> home_;
  // Stays null until a setup asks for a gateway, and keeps the requests it has seen for the tests
  // to inspect.
  std::unique_ptr<FakeGateway> gateway_;
};

TEST_F(HealthTest, AHealthySetupScoresFullMarksAndRecordsTheGatewaysSentence) {
  auto server = install({});
  const Response w = handleHealthCheck(*server, request("GET", "/api/health/check"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  // The time differs on each run, so it is masked before the whole body is compared. The
  // comparison is literal and covers key order, indentation and the final line feed.
  EXPECT_EQ(maskTimes(w.body), R"({
  "checks": [
    {
      "name": "run_store",
      "ok": true,
      "note": "Run event store path is available."
    },
    {
      "name": "model_policy_main",
      "ok": true,
      "note": "Main agent policy is locked."
    },
    {
      "name": "health_tier",
      "ok": true,
      "note": "Health check uses hidden fast diagnostic tier."
    },
    {
      "name": "health_route",
      "ok": true,
      "note": "Health score route is loaded from workforce routes."
    },
    {
      "name": "mcp_registry",
      "ok": true,
      "note": "Installed modules: 1"
    },
    {
      "name": "telegram_poller",
      "ok": true,
      "note": "Telegram long-poll bridge process state."
    },
    {
      "name": "health_ai_route",
      "ok": true,
      "note": "Health AI route call succeeded."
    }
  ],
  "score": 100,
  "tier": "fast_diagnostic",
  "time": "<time>"
}
)");
  // The payload keys are expected in alphabetical order, not in the order in which the report code
  // sets them.
  EXPECT_EQ(lastEvent(),
            "health.checked health-score-worker|Health check completed by bridge.|"
            R"({"ai_status":"All clear.","route_key":"health_score_fast","score":100})");
  const std::vector<Request> seen = gateway_->seen();
  // Stops the test here if no request arrived, since the lines below read the first one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("x-plr-route-key"), "health_score_fast");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer gateway-key");
  EXPECT_EQ(seen[0].body, chatRequestBody("health_score_fast", "Summarize health risk in one short sentence."));
}

TEST_F(HealthTest, ScoresForTheUsualSetups) {
  struct Case {
    std::string name;
    Installation setup;
    // One line for each check, in report order. A note is written out just for checks whose note
    // varies, namely mcp_registry and health_ai_route.
    std::string checks;  // name, result and note of each check
    // The score in the report includes the gateway's outcome, while the one in the event does not.
    // With a gateway answering 502 and all else healthy, the report says 80 and the event 100.
    int64_t score;
    std::string event;  // the event's payload
    size_t gatewayCalls;
  };
  const std::string healthyFirstSix =
      "run_store ok\nmodel_policy_main ok\nhealth_tier ok\nhealth_route ok\nmcp_registry ok Installed modules: 1\n"
      "telegram_poller ok\n";
  // With tier, registry and poller failing, the event holds 100 - 60 = 40 and the failed gateway
  // call brings the report to 20. The padded model name in that setup still passes, because it is
  // trimmed. In the last case five failures already reach 0, and the sixth must not push the score
  // below it.
  const std::vector<Case> cases = {
      {"no gateway configured",
       {.gateway = 0},
       healthyFirstSix + "health_ai_route FAILED Health AI route is configured but new-api env is missing.\n",
       80,
       R"({"route_key":"health_score_fast","score":100})",
       0},
      {"the gateway fails",
       {.gateway = 502},
       healthyFirstSix + "health_ai_route FAILED Health AI route call failed.\n",
       80,
       R"({"ai_status_error":"new-api http 502: boom","route_key":"health_score_fast","score":100})",
       1},
      {"no health route: the gateway is not asked",
       {.route = false},
       "run_store ok\nmodel_policy_main ok\nhealth_tier ok\nhealth_route FAILED\n"
       "mcp_registry ok Installed modules: 1\ntelegram_poller ok\n",
       80,
       R"({"route_key":"health_score_fast","score":80})",
       0},
      {"nothing installed",
       {.runs = false, .mainModel = "other", .healthTier = "", .route = false, .module = false, .telegram = false},
       "run_store FAILED\nmodel_policy_main FAILED\nhealth_tier FAILED\nhealth_route FAILED\n"
       "mcp_registry FAILED Installed modules: 0\ntelegram_poller FAILED\n",
       0,
       R"({"route_key":"health_score_fast","score":0})",
       0},
      {"four failed checks and a failing gateway",
       {.mainModel = " minimax-2.5 ", .healthTier = "health_score", .module = false, .telegram = false, .gateway = 500},
       "run_store ok\nmodel_policy_main ok\nhealth_tier FAILED\nhealth_route ok\n"
       "mcp_registry FAILED Installed modules: 0\ntelegram_poller FAILED\nhealth_ai_route FAILED Health AI route call "
       "failed.\n",
       20,
       R"({"ai_status_error":"new-api http 500: boom","route_key":"health_score_fast","score":40})",
       1},
      {"six failed checks: the score stays at zero",
       {.runs = false, .mainModel = "", .healthTier = "", .module = false, .telegram = false, .gateway = 0},
       "run_store FAILED\nmodel_policy_main FAILED\nhealth_tier FAILED\nhealth_route ok\n"
       "mcp_registry FAILED Installed modules: 0\ntelegram_poller FAILED\n"
       "health_ai_route FAILED Health AI route is configured but new-api env is missing.\n",
       0,
       R"({"route_key":"health_score_fast","score":0})",
       0},
  };
  // These notes read the same whether the check passes or fails, so they are compared here once
  // and left out of the expected text of the cases.
  const std::map<std::string, std::string> usualNotes = {
      {"run_store", "Run event store path is available."},
      {"model_policy_main", "Main agent policy is locked."},
      {"health_tier", "Health check uses hidden fast diagnostic tier."},
      {"health_route", "Health score route is loaded from workforce routes."},
      {"telegram_poller", "Telegram long-poll bridge process state."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = install(c.setup);
    const healthReport report = computeHealthReport(*server);
    std::string checks;
    for (const healthCheck& check : report.Checks) {
      checks += check.Name + (check.OK ? " ok" : " FAILED");
      auto usual = usualNotes.find(check.Name);
      if (usual != usualNotes.end()) {
        EXPECT_EQ(check.Note, usual->second);
      } else {
        // A check without a fixed note adds its note to the text, where the comparison with the
        // case covers it.
        checks += " " + check.Note;
      }
      checks += "\n";
    }
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(report.Score, c.score);
    EXPECT_EQ(report.Tier, "fast_diagnostic");
    EXPECT_EQ(lastEvent(), "health.checked health-score-worker|Health check completed by bridge.|" + c.event);
    // No gateway object means no calls, which keeps the count valid for setups without one.
    EXPECT_EQ(gateway_ ? gateway_->seen().size() : 0u, c.gatewayCalls);
    // The setup code creates a gateway but does not remove one, so a leftover would carry its
    // count into the next case.
    gateway_.reset();
  }
}

TEST_F(HealthTest, AnUnreadablePIDFileOrADeadServiceFailsThePollerCheck) {
  // Covers an empty file, zero, a negative number, text, and a well-formed number above the
  // highest process ID Linux hands out.
  for (const std::string content : {"", "0\n", "-4\n", "pid\n", "999999999\n"}) {
    SCOPED_TRACE(content);
    auto server = install({.gateway = 0});
    // Overwrites the valid PID file that the setup has just written, so the content is the one
    // thing that changes.
    ASSERT_TRUE(platform::writeFile(ops::telegramPIDPath(home_->ctx), content, 0644).has_value());
    const healthReport report = computeHealthReport(*server);
    // The route exists without a gateway, so the seventh check is present. The exact count also
    // guards the access by index below.
    ASSERT_EQ(report.Checks.size(), 7u);
    EXPECT_EQ(report.Checks[5].Name, "telegram_poller");
    EXPECT_FALSE(report.Checks[5].OK);
    // Two failures of 20 each: the poller, and the health route without a gateway.
    EXPECT_EQ(report.Score, 60);
  }
}

TEST_F(HealthTest, PostIsAGetAndOtherMethodsAreRefused) {
  auto server = install({.gateway = 0});
  // The requests below go through the server's routing, which decides on methods and the token, so
  // the routes must be installed first.
  server->installRoutes();
  const Response get = serve(*server, request("GET", "/api/health/check"));
  // The body is not valid JSON on purpose: the answer must match the GET, which shows that it is
  // not parsed.
  const Response post = serve(*server, request("POST", "/api/health/check", {}, "{not json"));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(maskTimes(post.body), maskTimes(get.body));
  // One event from the GET and one from the POST.
  EXPECT_EQ(home_->list("health").events.size(), 2u);
  for (const char* method : {"PUT", "HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    const Response w = serve(*server, request(method, "/api/health/check"));
    EXPECT_EQ(w.status, 405);
    EXPECT_EQ(w.body, errorBody("method_not_allowed"));
  }
  server->token = "s3cret";
  const Response denied = serve(*server, request("POST", "/api/health/check"));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, errorBody("unauthorized"));
  // Without the token a PUT still gets 405 and not 401, so the method is judged before the token.
  EXPECT_EQ(serve(*server, request("PUT", "/api/health/check")).status, 405);
  // Refused requests record nothing.
  EXPECT_EQ(home_->list("health").events.size(), 2u);
}

}  // namespace
}  // namespace plr::bridge
