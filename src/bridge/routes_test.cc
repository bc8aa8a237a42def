// The route table's promises, through the dispatcher as a client meets
// them: which methods each route takes, whether the token is checked
// before or after the method, and a cockpit's preflight on every route.
#include "bridge/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/server.h"
#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

using testing::errorBody;
using testing::request;
using testing::serve;
using testing::TempHome;

// Which refusal wins when a request has both a wrong method and no token. PUT without a token gets
// 405 on /api/ping (kMethodFirst) but 401 on /api/automation/mode (kTokenFirst); a kNoToken route
// still refuses wrong methods.
enum Order { kMethodFirst, kTokenFirst, kNoToken };

struct Promise {
  // Doubles as the request path below, so a pattern ending in a slash is asked for with nothing
  // after its prefix.
  std::string pattern;
  std::vector<std::string> methods;
  Order order;
};

// Written out by hand, so a row that changes by mistake is caught here.
const std::vector<Promise> kPromises = {
    {"/api/ping", {"GET"}, kMethodFirst},
    {"/api/run", {"POST"}, kMethodFirst},
    {"/api/runs", {"GET"}, kMethodFirst},
    {"/api/events/", {"GET"}, kMethodFirst},
    {"/api/watch/", {"GET"}, kMethodFirst},
    {"/api/ws/events/", {"GET"}, kMethodFirst},
    {"/api/mcp/audit", {"GET"}, kMethodFirst},
    {"/api/mcp/manifest", {"GET"}, kMethodFirst},
    {"/api/mcp/status", {"GET"}, kMethodFirst},
    {"/api/mcp/start", {"POST"}, kMethodFirst},
    {"/api/mcp/stop", {"POST"}, kMethodFirst},
    {"/api/mcp/open", {"POST"}, kMethodFirst},
    {"/api/mcp/tools/", {"GET"}, kMethodFirst},
    {"/api/mcp/call", {"POST"}, kMethodFirst},
    {"/api/mcp/resume", {"POST"}, kMethodFirst},
    {"/api/subcli/profiles", {"GET"}, kMethodFirst},
    {"/api/subcli/spawn", {"POST"}, kMethodFirst},
    {"/api/subcli/result", {"GET"}, kMethodFirst},
    {"/api/telegram/start", {"POST"}, kMethodFirst},
    {"/api/telegram/status", {"GET"}, kMethodFirst},
    {"/api/telegram/stop", {"POST"}, kMethodFirst},
    {"/api/approvals", {"GET"}, kMethodFirst},
    {"/api/approvals/", {"GET"}, kMethodFirst},
    {"/api/approve", {"POST"}, kMethodFirst},
    {"/api/deny", {"POST"}, kMethodFirst},
    {"/api/health/check", {"GET", "POST"}, kMethodFirst},
    {"/api/automation/mode", {"GET", "POST"}, kTokenFirst},
    {"/api/runs/summary", {"GET"}, kMethodFirst},
    {"/cockpit/", {"GET"}, kNoToken},
};

TEST(RouteTableTest, EveryRouteRefusesWrongMethodsAndMissingTokensInItsOrder) {
  TempHome home;
  bridgeServer server(home.ctx);
  server.token = "s3cret";
  // Origins match by exact string, and listenPort stays 0 here, so this entry is the one origin
  // the server accepts.
  server.allowedOrigins = {"http://localhost:5173"};
  server.installRoutes();
  std::vector<std::string> promised;
  for (const Promise& p : kPromises) promised.push_back(p.pattern);
  // Vector equality also compares order and length, so a route added, dropped or moved in the
  // table fails here until kPromises follows.
  ASSERT_EQ(server.mux().patterns(), promised);

  const Headers cockpit = {{"Origin", "http://localhost:5173"}};
  for (const Promise& p : kPromises) {
    // A cockpit's preflight is answered before any route's checks.
    const Response preflight =
        serve(server, request("OPTIONS", p.pattern, {cockpit[0], {"Access-Control-Request-Method", "POST"}}));
    // Holds without a token even on the kTokenFirst route, because dispatch answers a preflight
    // before it consults the mux.
    EXPECT_EQ(preflight.status, 204) << p.pattern;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << p.pattern;
    // Another site's page (an <img>, a link, a form) is refused before
    // anything else, token or not.
    for (const std::string& method : p.methods) {
      // Method and token are both good and no Origin is sent, so the 403 can come only from the
      // Sec-Fetch-Site check.
      const Response crossSite = serve(
          server, request(method, p.pattern, {{"Sec-Fetch-Site", "cross-site"}, {"x-bridge-token", "s3cret"}}));
      EXPECT_EQ(std::to_string(crossSite.status) + " " + crossSite.body, "403 " + errorBody("forbidden_origin"))
          << method << " " << p.pattern;
    }
    // OPTIONS carries no Access-Control-Request-Method here, so it is no preflight and counts as a
    // wrong method on every route. HEAD is likewise refused where GET is allowed.
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"}) {
      const bool allowed = std::find(p.methods.begin(), p.methods.end(), method) != p.methods.end();
      for (const bool withToken : {false, true}) {
        for (const bool fromCockpit : {false, true}) {
          SCOPED_TRACE(method + " " + p.pattern + (withToken ? " with the token" : "") +
                       (fromCockpit ? " from a cockpit origin" : ""));
          Headers headers = fromCockpit ? cockpit : Headers{};
          if (withToken) headers.emplace_back("x-bridge-token", "s3cret");
          const Request r = request(method, p.pattern, headers);
          std::string want;  // empty: the request goes on to the handler
          // The branches follow the order of the checks. DELETE without a token stops here with
          // 401 on /api/automation/mode, but falls to the 405 branch on /api/runs. GET /cockpit/
          // without a token passes all three and leaves want empty.
          if (!withToken && p.order == kTokenFirst) {
            want = "401 " + errorBody("unauthorized");
          } else if (!allowed) {
            want = "405 " + errorBody("method_not_allowed");
          } else if (!withToken && p.order == kMethodFirst) {
            want = "401 " + errorBody("unauthorized");
          }
          if (want.empty()) {
            // Only the checks run here: the handlers would start modules
            // and services.
            Request named = r;
            // dispatch is called directly here, and it answers 400 to an HTTP/1.1 request without
            // a Host and 403 to an unaccepted host name.
            named.headers.emplace_back("Host", "localhost");
            const Dispatch d = server.dispatch(named);
            // Must stop the test on failure, since std::get below throws when dispatch gave an
            // answer instead of an endpoint. From a cockpit origin the endpoint is the route's
            // CORS twin, so its precheck is covered too.
            ASSERT_TRUE(std::holds_alternative<const Endpoint*>(d));
            const std::optional<Response> refused = std::get<const Endpoint*>(d)->precheck(named);
            // The streamed operands are evaluated only on failure, when refused does hold a
            // response.
            EXPECT_FALSE(refused.has_value()) << refused->status << " " << refused->body;
            continue;
          }
          const Response w = serve(server, r);
          EXPECT_EQ(std::to_string(w.status) + " " + w.body, want);
          EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
          // Refusals need the CORS header as well, or a cockpit page could not read the error;
          // without an Origin it must be absent.
          EXPECT_EQ(w.header("Access-Control-Allow-Origin"), fromCockpit ? "http://localhost:5173" : "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace plr::bridge
