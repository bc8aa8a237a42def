// Workforce routes and the gateway client, against a fake gateway served on
// loopback by the bridge's own transport.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/json.h"
#include "bridge/server.h"
#include "bridge/test_support.h"
#include "bridge/transport.h"

namespace plr::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeGateway;
using testing::request;
using testing::ScopedEnv;
using testing::TempHome;

TEST(RoutesTest, DecodesTheRouteFile) {
  auto full = decodeRoutes(R"({"schema_version": 2, "OWNER": "ops", "routes": {
      "health_score_fast": {"route_key": "health_score_fast", "provider": "p", "model": "m", "notes": "n"},
      "heartbeat_fast": null}})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->SchemaVersion, 2);
  EXPECT_EQ(full->Owner, "ops");
  ASSERT_EQ(full->Routes.size(), 2u);
  EXPECT_EQ(full->Routes.at("health_score_fast").Model, "m");
  EXPECT_EQ(full->Routes.at("heartbeat_fast").RouteKey, "");

  for (const char* empty : {"{}", R"({"routes": null})", "null"}) {
    SCOPED_TRACE(empty);
    auto routes = decodeRoutes(empty);
    ASSERT_TRUE(routes.has_value());
    EXPECT_TRUE(routes->Routes.empty());
  }
  const std::pair<std::string, std::string> bad[] = {
      {R"({"routes": {"a": 1}})", "json: cannot decode number into field routes of type workforceRoute"},
      {R"({"schema_version": "2"})", "json: cannot decode string into field schema_version of type integer"},
      {"[]", "json: cannot decode array into workforceRoutes"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto routes = decodeRoutes(text);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error().message(), message);
  }
  EXPECT_FALSE(decodeRoutes("{").has_value());
}

TEST(RoutesTest, LoadsTheFirstRouteFileThatExists) {
  TempHome home;
  testing::ScopedCwd cwd(home.root());
  ScopedEnv unset("SOLVANE_OS_V3_WORKFORCE_ROUTES", nullptr);
  EXPECT_EQ(resolveRoutesPath(home.home), platform::joinPath({"configs", "workforce_model_routes.json"}));
  const std::string grand = platform::joinPath({home.root(), "a", "configs", "workforce_model_routes.json"});
  ASSERT_TRUE(platform::mkdirAll(home.root() + "/a/configs", 0755).has_value());
  ASSERT_TRUE(platform::writeFile(grand, R"({"routes": {"health_score_fast": {}}})", 0644).has_value());
  EXPECT_EQ(resolveRoutesPath(home.home), grand);
  {
    ScopedEnv missing("SOLVANE_OS_V3_WORKFORCE_ROUTES", " /no/such/file.json ");
    EXPECT_EQ(resolveRoutesPath(home.home), grand);
  }
  const std::string own = home.root() + "/own.json";
  ASSERT_TRUE(platform::writeFile(own, "{}", 0644).has_value());
  ScopedEnv set("SOLVANE_OS_V3_WORKFORCE_ROUTES", own.c_str());
  EXPECT_EQ(resolveRoutesPath(home.home), own);

  bridgeServer server(home.ctx);
  server.routesPath = grand;
  ASSERT_TRUE(server.loadRoutes().has_value());
  EXPECT_TRUE(server.routeFor("health_score_fast").has_value());
  EXPECT_FALSE(server.routeFor("health_score_fast ").has_value());
  EXPECT_FALSE(server.routeFor("HEALTH_SCORE_FAST").has_value());
  server.routesPath = home.root() + "/missing.json";
  auto st = server.loadRoutes();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + server.routesPath + ": No such file or directory");
  EXPECT_TRUE(server.routeFor("health_score_fast").has_value());
}

TEST(GatewayTest, BuildsTheRequestAndReadsTheAnswer) {
  EXPECT_EQ(
      chatRequestBody("heartbeat_fast", "Say <hi> & go"),
      R"({"messages":[{"content":"Say \u003chi\u003e \u0026 go","role":"user"}],)"
      R"("metadata":{"route_key":"heartbeat_fast","source":"plr-bridge"},"model":"heartbeat_fast","temperature":0})");
  EXPECT_EQ(chatCompletionsURL("http://gw:8080"), "http://gw:8080/v1/chat/completions");
  EXPECT_EQ(chatCompletionsURL("http://gw:8080///"), "http://gw:8080/v1/chat/completions");
  EXPECT_EQ(chatCompletionsURL("https://gw/api/"), "https://gw/api/v1/chat/completions");

  const std::pair<std::string, std::string> answers[] = {
      {R"({"choices": [{"message": {"content": "  all good \n"}}, {"message": {"content": "x"}}]})", "all good"},
      {R"({"choices": [{"message": {}}]})", ""},
      {R"({"choices": [null], "usage": {}})", ""},
      {R"({"choices": []})", "error: new-api empty choices"},
      {"{}", "error: new-api empty choices"},
      {"null", "error: new-api empty choices"},
      {"[]", "error: decode new-api response: json: cannot decode array into workforceChatResponse"},
      {R"({"choices": {}})",
       "error: decode new-api response: json: cannot decode object into field choices of type list"},
      {R"({"choices": [{"message": {"content": 5}}]})",
       "error: decode new-api response: json: cannot decode number into field content of type string"},
  };
  for (const auto& [body, want] : answers) {
    SCOPED_TRACE(body);
    auto got = decodeChatAnswer(body);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), want);
  }
  auto notJson = decodeChatAnswer("<html>");
  ASSERT_FALSE(notJson.has_value());
  EXPECT_TRUE(notJson.error().message().starts_with("decode new-api response: invalid JSON: "));
}

TEST(GatewayTest, ParsesURLs) {
  auto u = parseURL("https://user:pw@[::1]:8443/base?x=1#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->hostHeader, "[::1]:8443");
  EXPECT_EQ(u->target, "/base?x=1");
  auto plain = parseURL("HTTP://gw");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->port, "80");
  EXPECT_EQ(plain->target, "/");
  EXPECT_EQ(parseURL("ftp://gw/").error().message(), "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(parseURL("gw:80/v1").error().message(), "unsupported protocol scheme \"\"");
  EXPECT_EQ(parseURL("http://gw:8o/").error().message(), "invalid port \"8o\" after host");
  EXPECT_EQ(redactedURL("http://user:secret@gw/x"), "http://user:xxxxx@gw/x");
  EXPECT_EQ(redactedURL("http://gw/x@y"), "http://gw/x@y");
}

class InvokeTest : public ::testing::Test {
 protected:
  InvokeTest() : server_(home_.ctx) {
    server_.newAPIBaseURL = gateway_.url() + "//";
    server_.newAPIKey = "k3y-secret";
  }
  std::string invoke(std::string_view key = " heartbeat_fast ", const base::Context& cancel = {}) {
    auto got = server_.invokeRouteModel(cancel, key, "Return one short heartbeat status sentence.");
    return got ? *got : "error: " + got.error().message();
  }
  TempHome home_;
  FakeGateway gateway_;
  bridgeServer server_;
};

TEST_F(InvokeTest, RequiresTheGatewaySettingsAndARouteKey) {
  EXPECT_EQ(invoke("  "), "error: route_key required");
  const std::pair<std::string, std::string> settings[] = {{"", "k"}, {"http://gw", ""}, {"  ", " "}};
  for (const auto& [url, key] : settings) {
    server_.newAPIBaseURL = url;
    server_.newAPIKey = key;
    EXPECT_FALSE(server_.newAPIEnabled());
    EXPECT_EQ(invoke(), "error: new-api not configured");
  }
  EXPECT_TRUE(gateway_.seen().empty());
}

TEST_F(InvokeTest, SendsExactlyTheChatCompletionsRequest) {
  gateway_.answer(200, R"({"choices": [{"message": {"content": " Systems nominal. "}}]})");
  EXPECT_EQ(invoke(), "Systems nominal.");
  const auto seen = gateway_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Request& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("authorization"), "Bearer k3y-secret");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("x-plr-route-key"), "heartbeat_fast");
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + gateway_.url().substr(gateway_.url().rfind(':') + 1));
  EXPECT_EQ(r.body, chatRequestBody("heartbeat_fast", "Return one short heartbeat status sentence."));
}

TEST_F(InvokeTest, ReportsEveryGatewayOutcome) {
  const std::string huge = R"({"choices": [{"message": {"content": ")" + std::string(2 << 20, 'a') + "\"}}]}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"bad gateway", 502, "bad gateway\n", "error: new-api http 502: bad gateway"},
      {"client error, empty", 400, "", "error: new-api http 400: "},
      {"echoed key", 401, "bad token Bearer k3y-secret", "error: new-api http 401: bad token Bearer [redacted]"},
      {"below 400 is read", 399, R"({"choices": [{"message": {"content": "ok"}}]})", "ok"},
      {"no choices", 200, R"({"choices": []})", "error: new-api empty choices"},
      {"not JSON", 200, "<html>", ""},
      {"cut at 1 MiB", 200, huge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.answer(c.status, c.body);
    const std::string got = invoke();
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("error: decode new-api response: invalid JSON: ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(InvokeTest, ReadsAtMostOneMebibyteOfTheAnswer) {
  gateway_.answer(200, std::string(3 << 20, 'x'));
  HttpClient client;
  auto answer = client.post(gateway_.url(), {}, "", {});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, std::string(1 << 20, 'x'));
}

TEST_F(InvokeTest, ReportsTransportFailuresAsTheClientSeesThem) {
  uint16_t closedPort;
  {
    FakeGateway gone;
    closedPort = static_cast<uint16_t>(std::stoi(gone.url().substr(gone.url().rfind(':') + 1)));
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort);
  server_.newAPIBaseURL = closed;
  EXPECT_EQ(invoke(), "error: Post \"" + closed + "/v1/chat/completions\": dial tcp 127.0.0.1:" +
                          std::to_string(closedPort) + ": connect: Connection refused");

  server_.newAPIBaseURL = gateway_.url();
  gateway_.stall();
  server_.newAPIClient = HttpClient(HttpClientOptions{std::chrono::milliseconds(300), 1 << 20});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(), "error: Post \"" + gateway_.url() + "/v1/chat/completions\": request timed out after 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  server_.newAPIClient = HttpClient();
  const base::Context cancel = base::Context::withCancel(base::Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(invoke(" heartbeat_fast ", cancel),
            "error: Post \"" + gateway_.url() + "/v1/chat/completions\": request canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  canceller.join();

  server_.newAPIBaseURL = "ftp://gw";
  EXPECT_EQ(invoke(), "error: Post \"ftp://gw/v1/chat/completions\": unsupported protocol scheme \"ftp\"");
  server_.newAPIBaseURL = "http://user:k3y-secret@127.0.0.1:" + std::to_string(closedPort);
  EXPECT_EQ(invoke(), "error: Post \"http://user:xxxxx@127.0.0.1:" + std::to_string(closedPort) +
                          "/v1/chat/completions\": dial tcp 127.0.0.1:" + std::to_string(closedPort) +
                          ": connect: Connection refused");
}

TEST_F(InvokeTest, HeartbeatRecordsTheGatewaysSentenceOrError) {
  server_.heartbeatMinute = 50ms;
  ASSERT_TRUE(server_.loadMode().has_value());
  auto wakesWith = [&](const std::string& key) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& e : home_.list("automation").events) {
        if (e.type == "automation.heartbeat.wake" && e.payload.contains(key)) return e;
      }
      std::this_thread::sleep_for(20ms);
    }
    return events::Event{};
  };
  gateway_.answer(200, R"({"choices": [{"message": {"content": "All quiet."}}]})");
  const auto body = R"({"mode": "heartbeat", "enabled": true, "heartbeat_minutes": 1})";
  ASSERT_EQ(server_.handleAutomationMode(request("POST", "/api/automation/mode", {}, body)).status, 200);
  EXPECT_EQ(base::encodeCompact(wakesWith("ai_status").payload),
            R"({"ai_status":"All quiet.","interval":1,"mode":"heartbeat","route_key":"heartbeat_fast"})");
  gateway_.answer(502, "down");
  EXPECT_EQ(
      base::encodeCompact(wakesWith("ai_status_error").payload),
      R"({"ai_status_error":"new-api http 502: down","interval":1,"mode":"heartbeat","route_key":"heartbeat_fast"})");
  const auto seen = gateway_.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("x-plr-route-key"), "heartbeat_fast");
}

TEST_F(InvokeTest, StoppingTheHeartbeatAbortsItsGatewayCall) {
  server_.heartbeatMinute = 50ms;
  gateway_.stall();
  ASSERT_TRUE(server_.loadMode().has_value());
  const auto body = R"({"mode": "heartbeat", "enabled": true, "heartbeat_minutes": 1})";
  ASSERT_EQ(server_.handleAutomationMode(request("POST", "/api/automation/mode", {}, body)).status, 200);
  for (int i = 0; i < 100 && gateway_.seen().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(gateway_.seen().empty());
  ASSERT_EQ(server_.handleAutomationMode(request("POST", "/api/automation/mode", {}, "{}")).status, 200);
  std::optional<events::Event> wake;
  for (int i = 0; i < 100 && !wake; ++i) {
    for (const auto& e : home_.list("automation").events) {
      if (e.type == "automation.heartbeat.wake") wake = e;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wake.has_value());
  EXPECT_EQ(std::string(wake->payload.at("ai_status_error").as_string()),
            "Post \"" + gateway_.url() + "/v1/chat/completions\": request canceled");
}

}  // namespace
}  // namespace plr::bridge
