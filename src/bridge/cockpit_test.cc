// The cockpit's routes and CORS, through the server's dispatcher as the
// transport calls it: exact statuses, headers and bodies, no sockets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/cockpit.h"
#include "bridge/server.h"
#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

using testing::errorBody;
using testing::maskTimes;
using testing::request;
using testing::TempHome;

// Binary mode keeps line endings as they are on disk, so bodies can be compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a fresh home and a server with its token, port and routes set, then passes
// requests to it without a socket.
class CockpitTest : public ::testing::Test {
 protected:
  CockpitTest() : server_(home_.ctx) {
    server_.token = "s3cret";
    server_.listenPort = 7810;
    server_.installRoutes();
  }

  Response serve(Request r) { return testing::serve(server_, std::move(r)); }
  // Adds the Host that agrees with listenPort, so the cases state only the headers they are about.
  // The other overload sends a request exactly as built.
  Response serve(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
    headers.emplace_back("Host", "127.0.0.1:7810");
    return serve(request(std::move(method), std::move(target), std::move(headers), std::move(body)));
  }

  // Declared before server_, which is constructed from its ctx and must be destroyed first.
  TempHome home_;
  bridgeServer server_;
};

// Reads the folder at run time and compares it with what was built in, so a file that is missing
// from the executable or differs from it fails here under its own name.
TEST_F(CockpitTest, EveryFileOfTheFolderIsBuiltInAndServedWithoutAToken) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(PLR_COCKPIT_DIR)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++files;
    const Response w = serve("GET", "/cockpit/" + name);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, readFile(entry.path()));
    EXPECT_EQ(w.header("Content-Type"), cockpitContentType(name));
  }
  // The loop shows that each file on disk is served; equal counts also rule out a built-in asset
  // that has no file.
  EXPECT_EQ(files, cockpitAssets().size());
  // Keeps the loop from passing merely because the folder was empty.
  EXPECT_GE(files, 3u);

  // The bare folder path leaves an empty name, which must give the same bytes as index.html.
  const Response page = serve("GET", "/cockpit/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, readFile(std::filesystem::path(PLR_COCKPIT_DIR) / "index.html"));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(page.header("Content-Security-Policy").starts_with("default-src 'none'; script-src 'self'; "))
      << page.header("Content-Security-Policy");
  EXPECT_NE(page.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// Covers what lies around the asset lookup: redirects, unknown names and refused methods. HEAD is
// refused like POST and PUT.
TEST_F(CockpitTest, OnlyGetOfAKnownFileAndTheBarePathRedirects) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string want;  // status and body, or status and Location
  };
  const Case cases[] = {
      {"bare path", "GET", "/cockpit", "301 /cockpit/"},
      {"bare path keeps the query", "GET", "/cockpit?x=1", "301 /cockpit/?x=1"},
      {"unknown file", "GET", "/cockpit/nosuch.js", "404 404 page not found\n"},
      {"no sub-folders", "GET", "/cockpit/a/index.html", "404 404 page not found\n"},
      {"dot-dot is cleaned first", "GET", "/cockpit/../api/ping", "301 /api/ping"},
      {"POST", "POST", "/cockpit/", "405 " + errorBody("method_not_allowed")},
      {"HEAD", "HEAD", "/cockpit/cockpit.js", "405 " + errorBody("method_not_allowed")},
      {"PUT", "PUT", "/cockpit/index.html", "405 " + errorBody("method_not_allowed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response w = serve(c.method, c.target);
    // One string holds both parts of the answer, so "404 404 page not found" is the status
    // followed by a body that itself begins with 404. For a redirect the Location stands in for
    // the body.
    const std::string got =
        std::to_string(w.status) + " " + (w.status == 301 ? w.header("Location") : w.body);
    EXPECT_EQ(got, c.want);
  }
}

// Each row pairs a request with the origin that must be echoed; an empty one means that no CORS
// header may appear. Errors such as 401, 404 and 405 need the headers too, or the page's script
// could not read them.
TEST_F(CockpitTest, AcceptedOriginsGetCorsHeadersOnEveryAnswerOthersKeepTheir403) {
  // A cockpit on a development server is a listed origin.
  server_.allowedOrigins = {"https://cockpit.example:8443", "http://localhost:5173"};
  // Without the token, this origin shows that being listed does not replace authentication: the
  // API rows that use it get 401.
  const Headers dev = {{"Origin", "http://localhost:5173"}};
  const Headers devWithToken = {{"Origin", "http://localhost:5173"}, {"x-bridge-token", "s3cret"}};
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string allowOrigin;  // the Access-Control-Allow-Origin answered
  };
  // Origins match with their port: localhost:5173 is listed and passes, localhost:5174 is refused
  // even with the right token. The bridge's own origin on port 7810 passes without being listed.
  const Case cases[] = {
      {"ping with the token", "GET", "/api/ping", devWithToken, 200, "http://localhost:5173"},
      {"ping without it: the page must see the 401", "GET", "/api/ping", dev, 401, "http://localhost:5173"},
      {"POST refused before its body", "POST", "/api/run", dev, 401, "http://localhost:5173"},
      {"wrong method", "PUT", "/api/runs", devWithToken, 405, "http://localhost:5173"},
      {"long poll", "GET", "/api/watch/none?timeout_sec=1", devWithToken, 200, "http://localhost:5173"},
      {"listed origin", "GET", "/api/runs", {{"Origin", "https://cockpit.example:8443"}, {"x-bridge-token", "s3cret"}},
       200, "https://cockpit.example:8443"},
      {"no such path", "GET", "/api/nosuch", dev, 404, "http://localhost:5173"},
      {"the page itself", "GET", "/cockpit/", dev, 200, "http://localhost:5173"},
      {"the bridge's own origin", "GET", "/api/runs", {{"Origin", "http://127.0.0.1:7810"}, {"x-bridge-token", "s3cret"}},
       200, "http://127.0.0.1:7810"},
      {"foreign origin", "GET", "/api/ping", {{"Origin", "https://evil.example"}, {"x-bridge-token", "s3cret"}}, 403,
       ""},
      {"another loopback port, not listed", "GET", "/api/ping",
       {{"Origin", "http://localhost:5174"}, {"x-bridge-token", "s3cret"}}, 403, ""},
      {"its preflight",
       "OPTIONS",
       "/api/approve",
       {{"Origin", "http://localhost:5174"}, {"Access-Control-Request-Method", "POST"}},
       403,
       ""},
      {"foreign preflight",
       "OPTIONS",
       "/api/run",
       {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403,
       ""},
      {"OPTIONS that is no preflight", "OPTIONS", "/api/ping", devWithToken, 405, "http://localhost:5173"},
      {"no Origin: answers as before", "GET", "/api/ping", {{"x-bridge-token", "s3cret"}}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response w = serve(c.method, c.target, c.headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.header("Access-Control-Allow-Origin"), c.allowOrigin);
    // Vary must come and go together with the allowed origin, so a refused or origin-less request
    // shows neither.
    EXPECT_EQ(w.header("Vary"), c.allowOrigin.empty() ? "" : "Origin");
    // In this table 403 stands only for a refused origin, so the body can be checked for all such
    // rows at once.
    if (c.status == 403) {
      EXPECT_EQ(w.body, errorBody("forbidden_origin"));
    }
  }

  // The body is the same with or without an Origin.
  EXPECT_EQ(maskTimes(serve("GET", "/api/ping", devWithToken).body),
            maskTimes(serve("GET", "/api/ping", {{"x-bridge-token", "s3cret"}}).body));

  // A preflight is answered before any route's checks, token included.
  const Response pre = serve("OPTIONS", "/api/mcp/call",
                             {{"Origin", "http://localhost:5173"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "content-type,x-bridge-token"}});
  // Browsers send a preflight without the token, so demanding it here would block the real call
  // before it was made.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  // A fixed list and not an echo: the request named the same two headers in the other order.
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "x-bridge-token, content-type");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
}

// Checks the whole body byte for byte, so the field order, the indentation and the final line feed
// are part of what is fixed here.
TEST_F(CockpitTest, RunSummaryAddsCountAndTimesNewestRunFirst) {
  // With no runs the list is still present as an empty array.
  EXPECT_EQ(serve("GET", "/api/runs/summary", {{"x-bridge-token", "s3cret"}}).body, "{\n  \"runs\": []\n}\n");
  EXPECT_EQ(serve("GET", "/api/runs/summary").status, 401);
  // Sent without a token and yet answered 405, not 401: the method is checked before the token.
  EXPECT_EQ(serve("POST", "/api/runs/summary").body, errorBody("method_not_allowed"));

  // The order of these appends is the order in which the runs begin: health, then the dated run,
  // then the held call. The expected list is the reverse, and the second health event raises its
  // count without moving it up.
  home_.append("health", "health.checked", "first");
  home_.append("run_20250301_000000_000000001", "run.created", "older <task>");
  home_.append("run_mcp_keybox_1", "mcp.call.requested", "held");
  home_.append("run_20250301_000000_000000001", "step.started", "going");
  home_.append("health", "health.checked", "again");
  // A log that is not JSON must neither fail the request nor show up as a row.
  home_.writeLog("broken", "not json\n");
  // A run folder without any events still gets a row, with status "unknown", count 0 and no times,
  // and it comes last.
  ASSERT_TRUE(platform::mkdirAll(home_.ctx.eventStore->runsDir() + "/empty", 0755).has_value());
  const Response w = serve("GET", "/api/runs/summary", {{"x-bridge-token", "s3cret"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
  // Builds one expected object at the indentation of the document. The message goes in as given,
  // so the caller passes it already escaped.
  auto row = [](std::string id, std::string status, std::string message, int count, std::string created,
                std::string updated) {
    return "    {\n      \"run_id\": \"" + id + "\",\n      \"status\": \"" + status + "\",\n      \"message\": \"" +
           message + "\",\n      \"count\": " + std::to_string(count) + ",\n      \"created_at\": \"" + created +
           "\",\n      \"updated_at\": \"" + updated + "\"\n    }";
  };
  // All events print this same time, so one constant serves as both the created and the updated
  // time.
  const std::string t = "2025-03-01T14:25:03Z";
  EXPECT_EQ(w.body, "{\n  \"runs\": [\n" + row("run_mcp_keybox_1", "mcp.call.requested", "held", 1, t, t) + ",\n" +
                        row("run_20250301_000000_000000001", "step.started", "older \\u003ctask\\u003e", 2, t, t) +
                        ",\n" + row("health", "health.checked", "first", 2, t, t) + ",\n" +
                        row("empty", "unknown", "", 0, "", "") + "\n  ]\n}\n");
}

// Wildcard and empty hosts turn into loopback of the same address family, while named and loopback
// hosts stay as given. The ":7810" row matters to this function alone, as cmdBridgeServe refuses
// an address without a host.
TEST(CockpitAddressTest, IsOneAPersonCanOpen) {
  struct Case {
    std::string listen, want;
  };
  const Case cases[] = {
      {"127.0.0.1:7810", "http://127.0.0.1:7810/cockpit/"},
      {"localhost:9000", "http://localhost:9000/cockpit/"},
      {"0.0.0.0:7810", "http://127.0.0.1:7810/cockpit/"},
      {":7810", "http://127.0.0.1:7810/cockpit/"},
      {"[::]:7810", "http://[::1]:7810/cockpit/"},
      {"[::1]:7810", "http://[::1]:7810/cockpit/"},
      {"bridge.lan:7810", "http://bridge.lan:7810/cockpit/"},
  };
  // The listen address is streamed into the failure message because this loop sets no trace to
  // name the row.
  for (const Case& c : cases) EXPECT_EQ(cockpitAddress(c.listen), c.want) << c.listen;
}

}  // namespace
}  // namespace plr::bridge
