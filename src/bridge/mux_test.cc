/*
 * Checks the multiplexer's routing and its own replies, along with the path, request, host and
 * escaping helpers. The fixture registers five patterns whose handlers return the pattern as the
 * body, so a routing case compares plain strings: a body for a match, a status and Location
 * otherwise. The remaining tests call the helpers directly and share no state.
 */
#include "bridge/mux.h"

#include <gtest/gtest.h>

#include "bridge/test_support.h"

namespace plr::bridge {
namespace {

using testing::request;

// A multiplexer whose endpoints answer with their own pattern.
class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern : {"/api/ping", "/api/runs", "/api/events/", "/api/ws/events/", "/api/run"}) {
      mux_.handle(pattern, {[p = std::string(pattern)](const Request&) -> Reply {
                    Response w;
                    w.body = p;
                    return w;
                  }});
    }
  }
  // The pattern that serves the target, or "<status> <Location>" for the
  // multiplexer's own answers.
  std::string route(const std::string& method, const std::string& target) {
    Request r = request(method, target);
    Dispatch d = mux_.route(r);
    // A Dispatch holds either a pointer into mux_ or a finished Response. The endpoint's reply
    // must itself hold a Response, or std::get throws.
    if (auto* endpoint = std::get_if<const Endpoint*>(&d)) {
      return std::get<Response>((*endpoint)->handler(r)).body;
    }
    const Response& w = std::get<Response>(d);
    // A 404 carries no Location and header() gives "" for it, which is why the expected text is
    // "404 " with a trailing space.
    return std::to_string(w.status) + " " + w.header("Location");
  }
  ServeMux mux_;
};

TEST_F(MuxTest, MatchesExactAndLongestPrefixAndRedirectsLikeTheStandardMultiplexer) {
  struct Case {
    std::string target;
    std::string want;
  };
  // The pattern "/api/ping" has no trailing slash, so "/api/ping/" and "/api/pingx" are both 404.
  // "/api//events" needs cleaning and a slash yet gets one redirect, and "/nothing//here" is
  // redirected although nothing is registered there, since cleaning comes before the lookup.
  const Case cases[] = {
      {"/api/ping", "/api/ping"},
      {"/api/ping?x=1", "/api/ping"},
      {"/api/ping/", "404 "},
      {"/api/pingx", "404 "},
      {"/api/run", "/api/run"},
      {"/api/events/run_1", "/api/events/"},
      {"/api/events/", "/api/events/"},
      {"/api/events/a/b", "/api/events/"},
      {"/api/events/a%2Fb", "/api/events/"},  // decoded to a/b, which is clean
      {"/api/ws/events/x", "/api/ws/events/"},
      {"/api/events", "301 /api/events/"},
      {"/api/events?since=2", "301 /api/events/?since=2"},
      {"/api//runs", "301 /api/runs"},
      {"/api/./ping?a=b", "301 /api/ping?a=b"},
      {"/api/events/../runs", "301 /api/runs"},
      {"/api//events", "301 /api/events/"},
      {"/api/events/run%20x/./y", "301 /api/events/run%20x/y"},
      {"/api/events/x//", "301 /api/events/x/"},
      {"/nothing//here", "301 /nothing/here"},
      {"/", "404 "},
      {"/api", "404 "},
      {"http://localhost:7810/api/ping", "/api/ping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(route("GET", c.target), c.want);
  }
}

TEST_F(MuxTest, AnswersWithThePlainNotFoundAndTheRedirectBodies) {
  // The Dispatch stays in a named variable because the reference below points into it; taken from
  // a temporary, it would dangle.
  Dispatch d = mux_.route(request("GET", "/missing"));
  const Response& missing = std::get<Response>(d);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(missing.body, "404 page not found\n");

  Dispatch get = mux_.route(request("GET", "/api/events"));
  EXPECT_EQ(std::get<Response>(get).header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(std::get<Response>(get).body, "<a href=\"/api/events/\">Moved Permanently</a>.\n\n");
  // A POST gets the same 301 but neither body nor Content-Type: redirectResponse writes the body
  // for GET and the type for GET and HEAD.
  Dispatch post = mux_.route(request("POST", "/api/events"));
  EXPECT_EQ(std::get<Response>(post).status, 301);
  EXPECT_EQ(std::get<Response>(post).header("Content-Type"), "");
  EXPECT_EQ(std::get<Response>(post).body, "");
}

TEST(CleanURLPathTest, CleansLikeTheStandardLibrary) {
  // The empty path and a path of slashes alone both come out as "/", and "a/b" is rooted first.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},         {"/", "/"},           {"a/b", "/a/b"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/..", "/a"}, {"/..", "/"},         {"/a/b/../", "/a/"},
      {"//", "/"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanURLPath(in), want);
  }
}

TEST(RequestTest, SplitsAndDecodesTheTarget) {
  // The target packs in several cases: "%2531" is decoded once, to "%31" and not on to "1"; the
  // first of two since values wins; "+" and "%20" both become a space; a pair with a broken escape
  // or a ";" is dropped.
  Request r = request("GET", "/api/ws/events/run%2531?since=2&since=9&bridge_token=a%20b+c&bad=%zz&x;y=1",
                      {{"X-Bridge-Token", " t "}});
  EXPECT_EQ(r.path, "/api/ws/events/run%31");
  EXPECT_EQ(r.query("since"), "2");
  EXPECT_EQ(r.query("bridge_token"), "a b c");
  EXPECT_EQ(r.query("bad"), std::nullopt);
  EXPECT_EQ(r.query("x;y"), std::nullopt);
  EXPECT_EQ(r.query("missing"), std::nullopt);
  EXPECT_EQ(r.header("x-bridge-token"), " t ");
  EXPECT_EQ(r.header("host"), "");

  // Without a leading "/" or a scheme and host, or with a cut or non-hex escape, no Request is
  // made at all.
  for (const char* bad : {"api/ping", "*", "/a%2", "/a%g0", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Request::make("GET", bad).has_value());
  }
  EXPECT_EQ(request("GET", "http://example.test:81/x?y").host(), "example.test:81");
}

TEST(HostTest, RecognisesAddressLiteralsAndLoopback) {
  const struct {
    std::string host;
    bool ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.1.2.3", true, true},
      {"10.0.0.1", true, false},
      {"256.0.0.1", false, false},
      {"1.2.3", false, false},
      {"01.2.3.4", false, false},
      {"::1", true, true},
      {"::", true, false},
      {"fe80::1%eth0", true, false},
      {"2001:db8::8a2e:370:7334", true, false},
      {"1:2:3:4:5:6:7:8", true, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1::2::3", false, false},
      {"::ffff:127.0.0.1", true, true},
      {"localhost", false, true},
      {"LocalHost", false, true},
      {"evil.example", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isIPLiteral(c.host), c.ip);
    EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
  }
  EXPECT_EQ(stripPort("localhost:7810"), "localhost");
  EXPECT_EQ(stripPort("[::1]:7810"), "::1");
  EXPECT_EQ(stripPort("::1"), "::1");
  EXPECT_EQ(stripPort("example.test"), "example.test");
  EXPECT_EQ(stripPort("[::1]junk"), "[::1]junk") << "no host[:port] is no loopback name";
}

TEST(HostPortTest, SplitsEveryFormAndRefusesWhatIsNone) {
  const std::optional<std::string> none;
  struct Case {
    std::string text;
    std::string host;
    // nullopt means no port colon was given, "" that one was with nothing after it: "localhost"
    // against "host:".
    std::optional<std::string> port;
    std::optional<HostPortError> err;
  } cases[] = {
      {"127.0.0.1:7810", "127.0.0.1", "7810", {}},
      {"localhost", "localhost", none, {}},
      {"host:", "host", "", {}},
      {":7810", "", "7810", {}},
      {"[::1]:7810", "::1", "7810", {}},
      {"[::1]", "::1", none, {}},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", {}},
      {"[::1", "", none, HostPortError::missingBracket},
      {"[::1]7810", "", none, HostPortError::junkAfterBracket},
      {"::1", "", none, HostPortError::tooManyColons},
      {"a:b:80", "", none, HostPortError::tooManyColons},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = splitHostPort(c.text);
    if (c.err) {
      // ASSERT leaves the test at once, so error() is not called on a result that holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->bracketed, c.text.starts_with('['));
  }
}

TEST(EscapeTest, EscapesPathsForLocationHeaders) {
  EXPECT_EQ(escapePath("/a b/c?d#e/$&+,:;=@~-_."), "/a%20b/c%3Fd%23e/$&+,:;=@~-_.");
  EXPECT_EQ(escapePath("/caf\xc3\xa9"), "/caf%C3%A9");
  // Just the query form reads "+" as a space; in a path it is an ordinary character.
  EXPECT_EQ(unescapePath("a+b%2F"), "a+b/");
  EXPECT_EQ(unescapeQuery("a+b%2F"), "a b/");
}

}  // namespace
}  // namespace plr::bridge
