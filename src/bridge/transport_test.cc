// The bridge over real loopback sockets: HTTP answers and their framing,
// the header time limit, long polls, the WebSocket stream, the serve
// command, and an https gateway. The clients here are Boost.Beast's.
#include "bridge/transport.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#ifndef _WIN32
#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "bridge/command.h"
#include "bridge/http_client.h"
#include "bridge/server.h"
#include "bridge/test_support.h"
#include "bridge/token.h"

namespace plr::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::errorBody;
using testing::maskTimes;
using testing::ScopedEnv;
using testing::TempHome;

using HttpResponse = http::response<http::string_body>;

// One client connection; every operation gives up after ten seconds.
class Client {
 public:
  // The connection opens here, not with the first send(), and the server's header time limit
  // starts counting from it. A test that builds a large request or does other slow work must do
  // that before making its Client.
  explicit Client(uint16_t port) : stream_(ioc_) {
    stream_.expires_after(10s);
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // Host goes in first and the given headers follow with set(), which replaces a field of the same
  // name. That is how a test sends another Host, and also why a name listed twice in headers
  // reaches the server once, with its last value.
  HttpResponse send(http::verb method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
                    unsigned version = 11) {
    http::request<http::string_body> req{method, target, version};
    req.set(http::field::host, "localhost");
    for (const auto& [k, v] : headers) req.set(k, v);
    // A POST gets a Content-Length even when its body is empty, so the server sees a complete
    // request of length 0. A GET without a body goes out with no length field.
    if (!body.empty() || method == http::verb::post) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    // The handler passed as done writes into run()'s own frame, and req lives in this one. Both
    // stay valid because run() does not return until the write has finished. An error code
    // converts to true when it holds an error, hence EXPECT_FALSE.
    EXPECT_FALSE(run([&](auto done) { http::async_write(stream_, req, done); }));
    return read(method == http::verb::head);
  }
  HttpResponse read(bool head = false) {
    http::response_parser<http::string_body> parser;
    // Beast limits the size of a body it parses by default. The limit is lifted so that a large
    // answer is judged by the test and not refused by the client.
    parser.body_limit(boost::none);
    // The answer to a HEAD request may carry a Content-Length with no body after it. Without skip
    // the parser would wait for those bytes until the time limit.
    parser.skip(head);
    // The error is kept and not expected to be absent, because some tests want a broken answer;
    // release() then returns the part parsed so far. Bytes read past the end of this answer stay
    // in buffer_ for the next read() or readToEnd().
    lastError_ = run([&](auto done) { http::async_read(stream_, buffer_, parser, done); });
    return parser.release();
  }
  void writeRaw(std::string_view bytes) {
    EXPECT_FALSE(run([&](auto done) { asio::async_write(stream_, asio::buffer(bytes), done); }));
  }
  // Everything until the server closes the connection.
  std::string readToEnd() {
    // An earlier read() may have taken more from the socket than its own answer. Those bytes come
    // first, so a test that expects "" here also proves that nothing followed the answer.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    for (;;) {
      char chunk[65536];
      size_t n = 0;
      auto ec = run([&](auto done) {
        // This operation reports how many bytes came, which run() does not pass on. The inner
        // handler stores the count in n and then calls done, so run() still gets the error code.
        stream_.async_read_some(asio::buffer(chunk), [&, done](beast::error_code e, size_t got) {
          n = got;
          done(e, got);
        });
      });
      out.append(chunk, n);
      if (ec) return out;
    }
  }
  beast::error_code lastError() const { return lastError_; }

 private:
  // Starts one asynchronous operation and runs the context until it has completed, so the tests
  // read as if they were synchronous. The detour is needed because a Beast tcp_stream applies
  // expires_after to asynchronous operations and not to blocking ones. The handler refers to
  // result on this stack frame, which holds because run() leaves no work behind.
  template <class Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    stream_.expires_after(10s);
    start([&](beast::error_code ec, size_t) { result = ec; });
    // Once ioc_.run() has run out of work the context counts as stopped, and a second run() would
    // return at once without reading or writing anything. restart() clears that state before the
    // next operation.
    ioc_.restart();
    ioc_.run();
    return result;
  }
  // Declared before stream_, which is built on it and must be destroyed before it. The same order
  // is needed in WsClient below.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // The outcome of the latest read(), whether called directly or through send(). Errors of a write
  // are not stored here; they fail the test at once.
  beast::error_code lastError_;
};

// A WebSocket client made of blocking calls. Failures are stored in error_ instead of thrown, so a
// refused handshake or an ended stream is something a test can examine through error().
class WsClient {
 public:
  explicit WsClient(uint16_t port) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // The handshake's answer; its status is 101 on success.
  websocket::response_type handshake(const std::string& target, std::string origin = {}) {
    // The decorator is kept in the stream and runs when the upgrade request is built, so it holds
    // its own copy of origin. With an empty origin the field is left out altogether, as a client
    // that is not a browser would do.
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    // Filled in even when the server declines the upgrade: error_ is then set, but the status and
    // fields of the ordinary HTTP answer can still be read. The tests for 400, 401 and 403 rest on
    // this.
    websocket::response_type res;
    beast::get_lowest_layer(ws_).expires_after(10s);
    ws_.handshake(res, "localhost", target, error_);
    return res;
  }
  // The next message, or empty with error() set.
  std::string next() {
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(10s);
    ws_.read(buf, error_);
    return error_ ? std::string() : beast::buffers_to_string(buf.data());
  }
  beast::error_code error() const { return error_; }
  // Closes the TCP socket beneath the WebSocket without a close frame, so the server sees what it
  // would see if the client process had died.
  void drop() { beast::get_lowest_layer(ws_).socket().close(); }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code error_;
};

// Runs the real routes of a bridgeServer behind an HttpServer on a loopback port picked by the
// system, with a temporary home for the events. Tests add events through home_ and look at the
// results over the wire.
class TransportTest : public ::testing::Test {
 protected:
  // server_ is built from home_.ctx, so home_ has to be declared first. The routes are installed
  // once here, while the HttpServer in front of them can be replaced by calling start() again.
  TransportTest() : server_(home_.ctx) { server_.installRoutes(); }
  void SetUp() override { start(5s); }
  // SetUp() calls this with the usual limit, and a test may call it again for another one. The
  // former server is destroyed first and the new one listens on a new port, so clients have to be
  // created after the last start().
  void start(std::chrono::milliseconds headerTimeout) {
    http_.reset();
    TransportOptions options;
    options.listen = "127.0.0.1:0";
    options.headerTimeout = headerTimeout;
    options.ioThreads = 2;
    http_ = std::make_unique<HttpServer>([this](const Request& r) { return server_.dispatch(r); }, options);
    ASSERT_TRUE(http_->listen().has_value());
    // As the serve command does: the bridge's own origin has the bound port.
    server_.listenPort = http_->port();
    // listenPort is written before any network thread exists. A request dispatched earlier would
    // have its origin compared with the wrong port, and the write would race with the threads
    // reading it.
    http_->start();
  }
  uint16_t port() const { return http_->port(); }

  TempHome home_;
  bridgeServer server_;
  // Declared last so that it is destroyed first: its dispatcher calls into server_ through this
  // fixture, and must not run once server_ is gone.
  std::unique_ptr<HttpServer> http_;
};

// The head as the general HTTP writer puts it, Date masked.
std::string beastHead(const Response& resp, int version, bool keepAlive) {
  http::response<http::string_body> res;
  res.version(static_cast<unsigned>(version));
  res.result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers) {
    // The general writer produces the Connection field itself in keep_alive() below. A field given
    // by the answer therefore serves just to turn keepAlive off when it says "close", and is not
    // copied.
    if (beast::iequals(name, "Connection")) {
      if (beast::iequals(value, "close")) keepAlive = false;
      continue;
    }
    // insert() keeps repeated names apart, where set() would replace the earlier one. The case
    // with two Vary fields needs both lines in the expected head.
    res.insert(name, value);
  }
  // The order of the calls from here on is part of the expectation, since the heads are compared
  // as text: the answer's own fields, then Date, then Connection where needed, then the length.
  // "D" is what maskDate() puts in place of the real date.
  res.set(http::field::date, "D");
  res.keep_alive(keepAlive);
  res.body() = resp.body;
  res.prepare_payload();
  std::ostringstream out;
  out << res.base();
  return out.str();
}

// Replaces the value of the Date field by "D", since the clock would make each head different. In
// "HTTP/1.1 200 OK\r\nDate: ..." the match is at 15 and the value starts 8 characters later at 23;
// with the next line end at 52, the 29 characters of the date are replaced. A head without Date
// comes back unchanged.
std::string maskDate(std::string head) {
  const size_t at = head.find("\r\nDate: ");
  if (at == std::string::npos) return head;
  const size_t end = head.find("\r\n", at + 2);
  return head.replace(at + 8, end - at - 8, "D");
}

TEST(ResponseHeadTest, MatchesTheGeneralWriterOrLeavesTheAnswerToIt) {
  struct Case {
    int status;
    Headers headers;
    std::string body;
    int version;
    // What the request would allow before the answer is looked at. The answer can still turn it
    // off, as the two cases with "Connection: close" do.
    bool keepAlive;
    bool own;  // written by responseHead
  };
  const Headers json{{"Content-Type", "application/json; charset=utf-8"}};
  const std::vector<Case> cases = {
      {200, json, "{}\n", 11, true, true},
      {200, json, "{}\n", 11, false, true},
      {200, json, "{}\n", 10, true, true},
      {200, json, "{}\n", 10, false, true},
      {404, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, "404\n", 11, true,
       true},
      {301, {{"Location", "/api/events/"}, {"content-type", "text/html"}}, "", 11, true, true},
      {401, {{"x-custom", "  padded value\t "}, {"Vary", "Origin"}, {"Vary", "Accept"}}, "x", 11, true, true},
      {200, {{"Connection", "close"}, {"Content-Type", "text/plain"}}, "bye", 11, true, true},
      {200, {{"Connection", "close"}}, "bye", 10, true, true},
      {204, {}, "", 11, true, true},
      {599, {}, "odd", 11, true, true},
      // Left to the general writer: it owns these fields, or refuses the body.
      {200, {{"Content-Length", "3"}}, "abc", 11, true, false},
      {200, {{"date", "yesterday"}}, "abc", 11, true, false},
      {200, {{"Transfer-Encoding", "chunked"}}, "abc", 11, true, false},
      {204, {}, "body", 11, true, false},
  };
  for (const Case& c : cases) {
    Response resp;
    resp.status = c.status;
    resp.headers = c.headers;
    resp.body = c.body;
    // responseHead() changes its argument, so it gets a copy. The expected head is then built from
    // the untouched c.keepAlive, and beastHead() has to reach the same decision by itself.
    bool keepAlive = c.keepAlive;
    const auto head = responseHead(resp, c.version, keepAlive);
    SCOPED_TRACE(::testing::Message() << c.status << " HTTP/1." << c.version % 10 << " keep-alive " << c.keepAlive);
    ASSERT_EQ(head.has_value(), c.own);
    // For an answer left to the general writer there is no head to compare. beastHead() must not
    // be called for them either: prepare_payload() throws for a 204 that has a body.
    if (!head) continue;
    EXPECT_EQ(maskDate(*head), beastHead(resp, c.version, c.keepAlive));
    // The head is parsed back to check that the keepAlive handed to the caller agrees with what a
    // client concludes from the text. With {"Connection", "close"} on HTTP/1.1 both must be false
    // although the case began with true; otherwise one side would wait on a connection the other
    // is closing.
    http::response_parser<http::empty_body> parsed;
    beast::error_code ec;
    parsed.put(asio::buffer(*head), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(keepAlive, parsed.get().keep_alive());
  }
}

TEST_F(TransportTest, AnswersOverKeepAliveConnections) {
  Client client(port());
  // Repeating the request on one connection checks the framing too: if an answer had a wrong
  // length, the next one would be parsed from the wrong byte.
  for (int i = 0; i < 3; ++i) {
    HttpResponse res = client.send(http::verb::get, "/api/ping");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_TRUE(res[http::field::date].ends_with(" GMT"));
    EXPECT_EQ(maskTimes(res.body()), "{\n  \"bridge\": \"plr\",\n  \"ok\": true,\n  \"timestamp\": \"<time>\"\n}\n");
  }
  Client oneShot(port());
  // An HTTP/1.0 request that does not ask for keep-alive gets its answer and then the end of the
  // connection. The empty readToEnd() shows that nothing came after the body.
  HttpResponse res = oneShot.send(http::verb::get, "/api/ping", {}, {}, 10);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(oneShot.readToEnd(), "");
}

TEST_F(TransportTest, RedirectsAndNotFoundAreThePlainStandardAnswers) {
  Client client(port());
  HttpResponse bare = client.send(http::verb::get, "/api/events?since=1");
  EXPECT_EQ(bare.result_int(), 301u);
  EXPECT_EQ(bare[http::field::location], "/api/events/?since=1");
  EXPECT_EQ(bare.body(), "<a href=\"/api/events/?since=1\">Moved Permanently</a>.\n\n");
  // The path is cleaned before routing: "." is dropped and "//" becomes "/", and the client is
  // sent to the result instead of being served under the odd spelling.
  HttpResponse dirty = client.send(http::verb::get, "/api/ws/./events//run");
  EXPECT_EQ(dirty.result_int(), 301u);
  EXPECT_EQ(dirty[http::field::location], "/api/ws/events/run");
  HttpResponse missing = client.send(http::verb::get, "/api/nothing");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body(), "404 page not found\n");
  // The HEAD answer announces the length its body would have had but must not send the body. The
  // ping afterwards would fail to parse if those bytes had been sent, since the client skipped
  // them.
  HttpResponse head = client.send(http::verb::head, "/api/ping");
  EXPECT_EQ(head.result_int(), 405u);
  EXPECT_EQ(head[http::field::content_length], std::to_string(errorBody("method_not_allowed").size()));
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 200u);
}

TEST_F(TransportTest, ChecksTokenHostAndOriginOnTheWire) {
  server_.token = "tok";
  Client client(port());
  EXPECT_EQ(client.send(http::verb::get, "/api/ping").body(), errorBody("unauthorized"));
  EXPECT_EQ(client.send(http::verb::get, "/api/ping", {{"X-Bridge-Token", " tok "}}).result_int(), 200u);
  EXPECT_EQ(client.send(http::verb::get, "/api/ping?bridge_token=tok").result_int(), 200u);
  // send() puts this Host in place of "localhost". The token is right in this request and the
  // next, so the 403 comes from the host check here and from the origin check there.
  HttpResponse host = client.send(http::verb::get, "/api/ping?bridge_token=tok", {{"Host", "rebound.example"}});
  EXPECT_EQ(host.result_int(), 403u);
  EXPECT_EQ(host.body(), errorBody("forbidden_host"));
  HttpResponse origin =
      client.send(http::verb::get, "/api/ping?bridge_token=tok", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(origin.result_int(), 403u);
  EXPECT_EQ(origin.body(), errorBody("forbidden_origin"));
  // Refused before the body is read; the connection stays usable.
  HttpResponse refused = client.send(http::verb::post, "/api/run", {}, R"({"task": "not allowed"})");
  // The client has sent a body with this POST although the server refuses it on the headers. The
  // ping below passes only if those bytes are not taken for the start of the next request, and the
  // empty list of runs shows that the handler was not reached.
  EXPECT_EQ(refused.result_int(), 401u);
  EXPECT_TRUE(refused.keep_alive());
  EXPECT_EQ(client.send(http::verb::get, "/api/ping?bridge_token=tok").result_int(), 200u);
  EXPECT_TRUE(home_.ctx.eventStore->RunIDs()->empty());
}

TEST_F(TransportTest, ReadsBodiesForPostRoutesAndDropsTheOthers) {
  Client client(port());
  HttpResponse created = client.send(http::verb::post, "/api/run", {}, R"({"task": "wire task"})");
  ASSERT_EQ(created.result_int(), 200u);
  const std::string runId(base::parseJson(created.body())->as_object().at("run_id").as_string());
  EXPECT_EQ(home_.list(runId).events.at(0).message, "wire task");

  // A body nobody reads does not spoil the connection.
  HttpResponse ignored = client.send(http::verb::post, "/api/ping", {}, std::string(100000, 'x'));
  EXPECT_EQ(ignored.result_int(), 405u);
  EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 200u);

  // Chunked, and announced with "Expect: 100-continue".
  client.writeRaw(
      "POST /api/run HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer is a complete message without a body, so read() returns it by itself and
  // the real answer needs a second read(). The body is held back until then, as a client that
  // sends Expect does.
  HttpResponse proceed = client.read();
  EXPECT_EQ(proceed.result_int(), 100u);
  // Chunk sizes are hexadecimal: 6 covers {"task and D, which is 13, covers the rest of the
  // object. The cut falls inside a key, so the JSON parses only when the chunks are joined without
  // their framing. The chunk of size 0 ends the body.
  client.writeRaw("6\r\n{\"task\r\nD\r\n\": \"chunked\"}\r\n0\r\n\r\n");
  HttpResponse chunked = client.read();
  EXPECT_EQ(chunked.result_int(), 200u);
  EXPECT_NE(chunked.body().find("\"run_id\": \"run_"), std::string::npos) << chunked.body();
}

TEST_F(TransportTest, MalformedRequestsGetPlainErrorsAndOthersAreServed) {
  // In order: a line that is no request, a path with a broken percent escape, and a header field
  // of 1100000 characters. The first two are malformed, while the third is well formed but too
  // large and has its own status.
  const std::pair<std::string, std::string> cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /api/%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /api/ping HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(want);
    // A new connection for each case, because the server closes it after such an error.
    // readToEnd() relies on that close to know that the answer is over.
    Client client(port());
    client.writeRaw(raw);
    EXPECT_TRUE(client.readToEnd().starts_with(want));
  }
  Client noHost(port());
  noHost.writeRaw("GET /api/ping HTTP/1.1\r\n\r\n");
  HttpResponse res = noHost.read();
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "400 Bad Request: missing required Host header");
  EXPECT_EQ(noHost.readToEnd(), "");

  Client fine(port());
  EXPECT_EQ(fine.send(http::verb::get, "/api/ping").result_int(), 200u);
}

TEST_F(TransportTest, HeaderTimeLimitDropsSlowClientsNotIdleOnes) {
  // Pins the default limit, which the test could not see otherwise: the fixture sets its own and
  // the next line shortens it to keep the test quick.
  EXPECT_EQ(TransportOptions().headerTimeout, 5000ms);
  start(300ms);
  Client silent(port());
  Client slow(port());
  const auto began = Clock::now();
  // Two clients run into the same limit. This one stops in the middle of the Host field and the
  // other sends nothing at all; both are closed without an answer, since readToEnd() returns
  // nothing.
  slow.writeRaw("GET /api/ping HTTP/1.1\r\nHost: localh");
  EXPECT_EQ(slow.readToEnd(), "");
  EXPECT_EQ(silent.readToEnd(), "");
  const auto took = Clock::now() - began;
  // The lower bound is a little under 300ms because the limit counts from the opening of the
  // connections, which happened before began was taken.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  Client idle(port());
  EXPECT_EQ(idle.send(http::verb::get, "/api/ping").result_int(), 200u);
  // More than twice the header limit passes between two requests. The limit counts from the
  // beginning of a request, so an idle connection that has already been served is kept.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(idle.send(http::verb::get, "/api/ping").result_int(), 200u);
}

TEST_F(TransportTest, LongPollAnswersAtTheDeadlineOrOnANewEvent) {
  home_.append("run_w", "run.created", "one");
  Client client(port());
  auto began = Clock::now();
  // The run has one event and since=1 says it is known, so there is nothing to send and the poll
  // lasts its full second. next stays 1, which lets the client repeat the same request without
  // missing an event.
  HttpResponse empty = client.send(http::verb::get, "/api/watch/run_w?since=1&timeout_sec=1");
  auto took = Clock::now() - began;
  EXPECT_EQ(empty.body(), "{\n  \"done\": false,\n  \"events\": [],\n  \"next\": 1\n}\n");
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 4s);

  std::thread appender([&] {
    // The delay keeps the poll waiting while the ping is made about 100ms after it started. With
    // the event there from the beginning, the poll would be answered at once and the test would
    // show nothing about waiting.
    std::this_thread::sleep_for(400ms);
    home_.append("run_w", "run.completed", "done");
  });
  auto pending = std::async(std::launch::async, [&] {
    Client waiter(port());
    return waiter.send(http::verb::get, "/api/watch/run_w?since=1&timeout_sec=30");
  });
  // Other requests are served while the poll waits.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 200u);
  began = Clock::now();
  HttpResponse answer = pending.get();
  appender.join();
  // The poll may wait 30 seconds, so an answer within 5 must have been caused by the new event and
  // not by the deadline.
  EXPECT_LT(Clock::now() - began, 5s);
  auto doc = base::parseJson(answer.body());
  ASSERT_TRUE(doc.has_value()) << answer.body();
  EXPECT_EQ(doc->as_object().at("next"), 2);
  EXPECT_EQ(doc->as_object().at("done"), true);
}

TEST_F(TransportTest, StreamSendsHeartbeatsThenEventsAndClosesWithoutAFrame) {
  home_.append("run_s", "run.created", "one");
  home_.append("run_s", "step.started", "two");
  WsClient ws(port());
  const auto began = Clock::now();
  ASSERT_EQ(ws.handshake("/api/ws/events/run_s?since=2").result_int(), 101u) << ws.error().message();
  // Compared as exact text, including the order of the keys and the newline at the end. since=2
  // covers both events of the run, so events is empty and next repeats the 2.
  const std::string heartbeat =
      R"({"done":false,"events":[],"heartbeat":true,"next":2,"observed_count":2,"run_id":"run_s"})"
      "\n";
  EXPECT_EQ(ws.next(), heartbeat);
  EXPECT_GE(Clock::now() - began, 300ms);  // nothing before the first tick
  EXPECT_EQ(ws.next(), heartbeat);
  home_.append("run_s", "run.completed", "three");
  // More heartbeats may already be on their way when the event is added, so they are skipped.
  // next() returns "" on failure, which also ends the loop and then fails at the parse.
  std::string message = ws.next();
  while (message == heartbeat) message = ws.next();
  auto doc = base::parseJson(message);
  ASSERT_TRUE(doc.has_value()) << message;
  EXPECT_EQ(doc->as_object().at("done"), true);
  EXPECT_EQ(doc->as_object().at("next"), 3);
  // One event although the run now has three: the stream carried on from its own position, 2, and
  // moved next to 3.
  EXPECT_EQ(doc->as_object().at("events").as_array().size(), 1u);
  EXPECT_EQ(ws.next(), "");
  EXPECT_TRUE(ws.error());
  EXPECT_NE(ws.error(), websocket::error::closed);  // no close frame was sent
}

TEST_F(TransportTest, StreamRefusalsAreOrdinaryAnswers) {
  server_.token = "tok";
  WsClient noToken(port());
  EXPECT_EQ(noToken.handshake("/api/ws/events/run_x").result_int(), 401u);
  WsClient blank(port());
  websocket::response_type res = blank.handshake("/api/ws/events/?bridge_token=tok");
  EXPECT_EQ(res.result_int(), 400u);
  WsClient foreign(port());
  EXPECT_EQ(foreign.handshake("/api/ws/events/run_x?bridge_token=tok", "https://evil.example").result_int(), 403u);
  WsClient otherPort(port());
  // The same machine on another port is another origin, so a page served by some other local
  // program is refused even with the right token.
  EXPECT_EQ(otherPort.handshake("/api/ws/events/run_x?bridge_token=tok", "http://localhost:5173").result_int(), 403u);
  // The cockpit's own page.
  WsClient own(port());
  EXPECT_EQ(
      own.handshake("/api/ws/events/run_x?bridge_token=tok", "http://127.0.0.1:" + std::to_string(port())).result_int(),
      101u);
  EXPECT_NE(own.next().find("\"heartbeat\":true"), std::string::npos);

  Client plain(port());
  // The token is accepted here, so the 400 is about the missing upgrade: a stream route does not
  // answer a plain GET with events.
  HttpResponse notUpgrade = plain.send(http::verb::get, "/api/ws/events/run_x?bridge_token=tok");
  EXPECT_EQ(notUpgrade.result_int(), 400u);
}

TEST_F(TransportTest, VanishingStreamClientsDoNotDisturbTheRest) {
  home_.append("run_v", "run.created", "one");
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<WsClient>(port()));
    ASSERT_EQ(clients.back()->handshake("/api/ws/events/run_v?since=1").result_int(), 101u);
  }
  // One message from each client proves that its stream is running before the sockets are closed.
  // Otherwise the test might close connections for which the server had not yet started a stream.
  for (auto& c : clients) EXPECT_FALSE(c->next().empty());
  for (auto& c : clients) c->drop();
  // Gives the server time to come round to the closed sockets while the streams still have ticks
  // to send. A new request and a new stream then have to work as before.
  std::this_thread::sleep_for(800ms);
  Client client(port());
  EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 200u);
  WsClient fresh(port());
  ASSERT_EQ(fresh.handshake("/api/ws/events/run_v").result_int(), 101u);
  EXPECT_NE(fresh.next().find("\"next\":1"), std::string::npos);
}

// ---- load: large bodies, slow work, clients that stop reading ----

// A server whose routes are given by the test.
class CustomServer {
 public:
  // tune runs before the address and the thread count are set, so it can change the time limits
  // but not those two. The calls to listen() and start() follow at once; when the constructor
  // returns, port() is valid.
  explicit CustomServer(std::map<std::string, Endpoint> routes, std::function<void(TransportOptions&)> tune = {})
      : routes_(std::move(routes)) {
    TransportOptions options;
    if (tune) tune(options);
    options.listen = "127.0.0.1:0";
    options.ioThreads = 2;
    http_ = std::make_unique<HttpServer>(
        [this](const Request& r) -> Dispatch {
          auto it = routes_.find(r.path);
          if (it == routes_.end()) return textAnswerFor(404);
          // The dispatcher hands out a pointer into routes_, so the map must not change while the
          // server runs and must outlive it. It is filled before the server is made and declared
          // before http_. The network threads read it without a lock on the same condition.
          return &it->second;
        },
        options);
    EXPECT_TRUE(http_->listen().has_value());
    http_->start();
  }
  uint16_t port() const { return http_->port(); }
  HttpServer& http() { return *http_; }

 private:
  static Response textAnswerFor(int status) { return testing::textAnswer(status, ""); }
  std::map<std::string, Endpoint> routes_;
  std::unique_ptr<HttpServer> http_;
};

TEST(TransportLoadTest, BodiesOfAnySizeAreReadOnlyAfterTheChecks) {
  std::atomic<int> handled{0};
  Endpoint echo;
  echo.readsBody = true;
  echo.precheck = [](const Request& r) -> std::optional<Response> {
    if (r.header("x-bridge-token") != "tok") return errorResponse(401, "unauthorized");
    return std::nullopt;
  };
  // Answers with the size and the last three bytes, enough to tell a whole body from a cut one
  // without sending it back. substr() needs at least three bytes here: size() - 3 on a shorter
  // body wraps round and throws.
  echo.handler = [&](const Request& r) -> Reply {
    ++handled;
    return testing::textAnswer(200, std::to_string(r.body.size()) + " " + r.body.substr(r.body.size() - 3));
  };
  CustomServer server({{"/echo", echo}});
  // Eight times what a route without a precheck may take; small enough to
  // pass within the client's time limit under a sanitizer on a busy machine.
  // Made before connecting: the headers must arrive within the header time
  // limit of the connection's opening.
  std::string big(8 << 20, 'x');
  // The body keeps its length of 8388608 but ends in "end", so the expected answer is "8388608
  // end". A body that lost its tail would differ in both parts.
  big.replace(big.size() - 3, 3, "end");
  Client client(server.port());
  HttpResponse res = client.send(http::verb::post, "/echo", {{"x-bridge-token", "tok"}}, std::move(big));
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), std::to_string(8 << 20) + " end");
  EXPECT_EQ(client.send(http::verb::post, "/echo", {{"x-bridge-token", "tok"}}, "abc").body(), "3 abc");

  // Without the token: refused on the headers alone, the body never sent.
  Client refused(server.port());
  // Announces 64 MiB and sends none of it. If the server waited for the body before running the
  // precheck, the read below would get no 401.
  refused.writeRaw("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108864\r\n\r\n");
  HttpResponse no = refused.read();
  EXPECT_EQ(no.result_int(), 401u);
  EXPECT_EQ(no.body(), errorBody("unauthorized"));
  // The two accepted requests reached the handler and the refused one did not.
  EXPECT_EQ(handled.load(), 2);
}

TEST(TransportLoadTest, BodiesBeyondTheRoutesLimitOrThatStopComingAreRefused) {
  Endpoint small;
  small.readsBody = true;
  // The limit itself is allowed: 1024 bytes pass, and 1025 are refused in both ways below,
  // announced and counted.
  small.bodyLimit = 1024;
  small.handler = [](const Request& r) -> Reply { return testing::textAnswer(200, std::to_string(r.body.size())); };
  CustomServer server({{"/small", small}}, [](TransportOptions& o) { o.bodyStall = 300ms; });

  Client client(server.port());
  EXPECT_EQ(client.send(http::verb::post, "/small", {}, std::string(1024, 'x')).body(), "1024");
  // Declared too large: refused before the body is sent.
  Client declared(server.port());
  declared.writeRaw("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1025\r\n\r\n");
  HttpResponse no = declared.read();
  EXPECT_EQ(no.result_int(), 413u);
  EXPECT_EQ(no.body(), errorBody("request_body_too_large"));
  EXPECT_FALSE(no.keep_alive());
  // Chunked, so only counting finds it too large.
  Client chunked(server.port());
  // The first chunk, 400 in hexadecimal, is exactly the 1024 bytes allowed. The single byte in the
  // next one makes 1025, so the refusal can come only after the server has counted past the first
  // chunk.
  chunked.writeRaw("POST /small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "400\r\n" + std::string(1024, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().result_int(), 413u);
  // Half a body and then silence: the connection goes after the stall limit.
  Client stalled(server.port());
  stalled.writeRaw("POST /small HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nhalf");
  const auto start = Clock::now();
  EXPECT_EQ(stalled.readToEnd(), "");
  // readToEnd() returns "" after the client's own ten seconds as well. The bound of 5 seconds is
  // what shows that the server ended the connection, after 4 of the 10 announced bytes.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TransportLoadTest, SlowHandlersStarveNeitherQuickOnesNorPollsNorStreams) {
  // Forty handlers block until released: more than any fixed pool this
  // server ever had.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Endpoint slow;
  slow.handler = [&](const Request&) -> Reply {
    // Counted before waiting, so blocked tells how many handlers have really begun. Requests
    // queued for a free worker would not be included, and the wait for 40 below would fail.
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return testing::textAnswer(200, "slow");
  };
  Endpoint quick;
  quick.handler = [](const Request&) -> Reply { return testing::textAnswer(200, "quick"); };
  Endpoint poll;
  poll.handler = [](const Request&) -> Reply {
    LongPoll p;
    p.wait = 1s;
    p.interval = 100ms;
    // nullopt means there is nothing to answer yet, so the poll runs to its end after one second
    // and expire gives the answer.
    p.poll = [] { return std::optional<Response>(); };
    p.expire = [] { return testing::textAnswer(200, "expired"); };
    return p;
  };
  Endpoint stream;
  stream.handler = [](const Request&) -> Reply {
    // The handler returns before the first tick, so the counter lives in a shared_ptr held by the
    // tick function. It is made anew for each request and starts with "tick 1" for each stream.
    auto n = std::make_shared<int>(0);
    return EventStream{50ms, [n] { return StreamTick{"tick " + std::to_string(++*n), false}; }};
  };
  CustomServer server({{"/slow", slow}, {"/quick", quick}, {"/poll", poll}, {"/stream", stream}});
  std::vector<std::thread> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.emplace_back([&] {
      Client c(server.port());
      EXPECT_EQ(c.send(http::verb::get, "/slow").body(), "slow");
    });
  }
  // Everything after this point happens with 40 handlers blocked. The quick route, the poll and
  // the stream must also finish soon, because the blocked clients give up after ten seconds of
  // waiting for their answer.
  ASSERT_TRUE(plr::testing::eventually([&] { return blocked.load() == 40; }));
  Client client(server.port());
  EXPECT_EQ(client.send(http::verb::get, "/quick").body(), "quick");
  EXPECT_EQ(client.send(http::verb::get, "/poll").body(), "expired");
  WsClient ws(server.port());
  ASSERT_EQ(ws.handshake("/stream").result_int(), 101u);
  EXPECT_EQ(ws.next(), "tick 1");
  EXPECT_EQ(ws.next(), "tick 2");
  {
    // release is changed under the mutex the handlers wait with. Without it, a handler that had
    // just found release false could miss the notification and wait for good.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : waiting) t.join();
}

TEST(TransportLoadTest, AStreamClientThatStopsReadingIsDroppedOnceTooMuchWaits) {
  // Every tick is one message of 16 MiB.
  const std::string big(16 << 20, 'm');
  Endpoint stream;
  stream.handler = [&big](const Request&) -> Reply {
    return EventStream{50ms, [&big] { return StreamTick{big, false}; }};
  };
  CustomServer server({{"/stream", stream}});

  // A client that stops reading after the upgrade is dropped: what it finally
  // reads ends well short of the first message.
  asio::io_context ioc;
  tcp::socket raw(ioc);
  raw.open(tcp::v4());
  // Must be set before connecting, since the TCP window is negotiated when the connection opens.
  // With such a small buffer the kernel takes in little on the client's behalf, and the server's
  // sending soon stands still.
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  const std::string upgrade =
      "GET /stream HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(raw, asio::buffer(upgrade));
  // Nothing is read during this time, which has to be longer than the server is willing to wait
  // for a stream client. The server gives up within it, in the middle of the first message.
  std::this_thread::sleep_for(6s);
  // Counts the upgrade answer too, so staying under 16 MiB proves that not even one message
  // arrived whole. The loop also stops at that size, which makes a server that kept sending fail
  // the test instead of keeping it busy.
  size_t got = 0;
  beast::error_code ec;
  char buf[65536];
  while (!ec && got < big.size()) got += raw.read_some(asio::buffer(buf), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(got, big.size());
  // A client that reads gets the messages whole, however large.
  WsClient reader(server.port());
  // The same route with a client that reads, to show that the drop above is about waiting and not
  // about size. 16 MiB is also Beast's default limit for a message read, so a larger one would
  // need read_message_max set in WsClient.
  ASSERT_EQ(reader.handshake("/stream").result_int(), 101u);
  EXPECT_EQ(reader.next().size(), big.size());
  EXPECT_EQ(reader.next().size(), big.size());
}

TEST(TransportLoadTest, ABodyMadeWhileSentArrivesWholeOrVisiblyCutShort) {
  // Five pieces of 1 KiB after a head piece; the route /broken fails after two.
  auto pieces = [](int count, bool fail) {
    Response r = testing::textAnswer(200, "head:");
    // The count of pieces made is shared by the copies of the pieces function and created anew for
    // each answer, so a second request starts again at 'a'.
    auto made = std::make_shared<int>(0);
    r.pieces = [made, count, fail]() -> base::Result<std::string> {
      // The rule for pieces: a non-empty string is more of the body, an empty one ends it, and an
      // error breaks it off. pieces(5, false) gives 'a' to 'e' and then ""; pieces(2, true) gives
      // 'a' and 'b' and then the error.
      if (*made == count) return fail ? base::Result<std::string>(base::fail("gone")) : std::string();
      return std::string(1024, static_cast<char>('a' + (*made)++));
    };
    return r;
  };
  Endpoint whole;
  whole.handler = [&](const Request&) -> Reply { return pieces(5, false); };
  Endpoint broken;
  broken.handler = [&](const Request&) -> Reply { return pieces(2, true); };
  CustomServer server({{"/whole", whole}, {"/broken", broken}});
  std::string expected = "head:";
  for (char c = 'a'; c < 'f'; ++c) expected += std::string(1024, c);

  // HTTP/1.1: chunks, and the connection stays usable after the last one.
  Client client(server.port());
  for (int i = 0; i < 2; ++i) {
    HttpResponse res = client.send(http::verb::get, "/whole");
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_TRUE(res.chunked());
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res.body(), expected);
  }
  // The GET that follows on the same connection checks that no chunk was sent after the HEAD
  // answer, where the client does not expect one.
  HttpResponse head = client.send(http::verb::head, "/whole");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(client.send(http::verb::get, "/whole").body(), expected);
  // HTTP/1.0: no chunks; the body ends with the connection.
  Client old(server.port());
  old.writeRaw("GET /whole HTTP/1.0\r\nHost: localhost\r\n\r\n");
  const std::string raw = old.readToEnd();
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  // The body follows the blank line directly, 5 bytes of "head:" and 5120 from the pieces. A chunk
  // size in between would break the match, and an HTTP/1.0 client could not read it.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + expected)) << raw.substr(0, 200);
  // A failure midway ends the connection without the last chunk: the client
  // cannot take the part for the whole.
  Client cut(server.port());
  HttpResponse partial = cut.send(http::verb::get, "/broken");
  // How the cut shows depends on how the closing reaches the client: as an end in the middle of a
  // message, as a plain end, or as a reset. What matters is that read() does not report success.
  EXPECT_TRUE(cut.lastError() == http::error::partial_message || cut.lastError() == asio::error::eof ||
              cut.lastError() == asio::error::connection_reset)
      << cut.lastError().message();
}

TEST(TransportLoadTest, AnAnswerItsClientStopsReadingIsCutOffAfterTheSendLimit) {
#ifdef _WIN32
  // Under Wine the answer to a client that reads nothing was not cut off
  // within ten seconds: its sends do not seem to stall as a kernel's socket
  // buffer makes them stall elsewhere. Not yet known whether Windows itself
  // behaves so; the limit's code is the same on both halves.
  GTEST_SKIP() << "under Wine, sends to a client that stops reading were not seen to stall";
#endif
  // An endless body: it ends only when the server gives up on the client.
  std::atomic<int> made{0};
  std::atomic<bool> ended{false};
  Endpoint endless;
  endless.handler = [&](const Request&) -> Reply {
    Response r = testing::textAnswer(200, "");
    // A shared_ptr made with a deleter runs it even though the pointer is null. The pieces
    // function keeps a copy, so ended turns true when its last copy is destroyed, which is when
    // the server has let go of the answer.
    auto guard = std::shared_ptr<void>(nullptr, [&](void*) { ended = true; });
    r.pieces = [&, guard]() -> base::Result<std::string> {
      ++made;
      // Since the piece is never empty, the body has no end of its own. The server can stop only
      // because sending has stalled for longer than sendStall.
      return std::string(256 << 10, 'x');
    };
    return r;
  };
  CustomServer server({{"/endless", endless}}, [](TransportOptions& o) { o.sendStall = 300ms; });
  asio::io_context ioc;
  tcp::socket raw(ioc);
  raw.open(tcp::v4());
  raw.set_option(asio::socket_base::receive_buffer_size(4096));
  raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  asio::write(raw, asio::buffer(std::string_view("GET /endless HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  // The client reads nothing: the server stops making the answer and lets
  // go of it (the body's maker is destroyed) instead of waiting for good.
  ASSERT_TRUE(plr::testing::eventually([&] { return ended.load(); }));
  // Taken after the maker was destroyed, so the number must not move during the following half
  // second. The bound of 1000 pieces, 250 MiB, shows that the server did not go on collecting the
  // body for a client that was not reading.
  const int atEnd = made.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(made.load(), atEnd);
  EXPECT_LT(atEnd, 1000);
}

// ---- the serve command ----

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() : cwd_(home_.root()) {
    routes_ = home_.root() + "/routes.json";
    EXPECT_TRUE(platform::writeFile(routes_, R"({"routes": {"heartbeat_fast": {}}})", 0644).has_value());
  }
  // One run of the serve command on its own thread. The thread writes status and out and uses port
  // and stop by reference, so a Running must stay in place until its thread is joined, and status
  // and out may be read only after that.
  struct Running {
    std::thread thread;
    std::promise<uint16_t> port;
    std::ostringstream out;
    base::Status status;
    const base::Context stop = base::Context::withCancel(base::Context());
  };
  // Starts the command and waits until it listens (port 0 if it failed).
  // With terminal set, its output stands for the person's terminal.
  uint16_t serve(Running& r, const ops::Args& args, bool terminal = false) {
    auto portFuture = r.port.get_future();
    // args and terminal are copied because this function returns while the command is still
    // running. r is taken by reference and belongs to the test.
    r.thread = std::thread([&, args, terminal] {
      ServeControl control;
      control.onListening = [&](uint16_t port) { r.port.set_value(port); };
      control.stop = r.stop;
      control.terminal = terminal;
      r.status = cmdBridgeServe(home_.ctx, args, r.out, &control);
      // When the command fails before it listens, onListening is not called. Setting 0 here
      // releases the get() below, which would otherwise wait for good.
      if (!r.status) r.port.set_value(0);
    });
    return portFuture.get();
  }
  void finish(Running& r) {
    // The command runs until its stop context is cancelled, so joining first would wait forever.
    r.stop.cancel();
    r.thread.join();
  }
  TempHome home_;
  testing::ScopedCwd cwd_;
  std::string routes_;
  ScopedEnv routesEnv_{"SOLVANE_OS_V3_WORKFORCE_ROUTES", nullptr};
  // Together with the token below, this gives the tests a setting from the environment that
  // arguments have to override. The tests pass --listen for an address of their own.
  ScopedEnv listenEnv_{"SOLVANE_OS_V3_BRIDGE_LISTEN", "127.0.0.1:1"};
  ScopedEnv tokenEnv_{"SOLVANE_OS_V3_BRIDGE_TOKEN", "from-env"};
};

TEST_F(ServeTest, ServesWithTheSettingsItWasGiven) {
  ScopedEnv routes("SOLVANE_OS_V3_WORKFORCE_ROUTES", routes_.c_str());
  Running open;
  // The arguments check several rules at once: the later --listen wins and its blanks are trimmed,
  // "extra" is ignored, and --open after --token puts the token aside.
  const uint16_t port =
      serve(open, {"--listen=127.0.0.1:9", "--token=x", "extra", "--listen= 127.0.0.1:0 ", "--open"}, true);
  ASSERT_NE(port, 0);
  {
    Client client(port);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 200u);
    EXPECT_EQ(client.send(http::verb::get, "/api/automation/mode").result_int(), 200u);
  }
  finish(open);
  EXPECT_TRUE(open.status.has_value());
  // The printed address is the one asked for, so port 0 appears as it was given; the real port is
  // known through onListening.
  EXPECT_EQ(open.out.str(),
            "bridge listening on http://127.0.0.1:0\n"
            "bridge open: no token, every program on this machine may use it (--open)\n"
            "bridge cockpit on http://127.0.0.1:0/cockpit/\n");
  EXPECT_EQ(platform::statKind(modePath(home_.home)), platform::FileKind::kFile);
  EXPECT_EQ(platform::statKind(tokenFilePath(home_.home)), platform::FileKind::kMissing);

  // A later argument wins: --open puts the environment's token aside, and a
  // token given after --open is used (and never printed, on a terminal
  // neither).
  Running openAgain;
  const uint16_t openPort = serve(openAgain, {"--open", "--listen=127.0.0.1:0"}, true);
  ASSERT_NE(openPort, 0);
  Running given;
  const uint16_t givenPort = serve(given, {"--open", "--token=given", "--listen=127.0.0.1:0"}, true);
  ASSERT_NE(givenPort, 0);
  {
    Client client(openPort);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 200u);
    Client other(givenPort);
    // A token on the command line replaces the environment's and is not added to it, so "from-env"
    // no longer opens anything.
    EXPECT_EQ(other.send(http::verb::get, "/api/ping", {{"x-bridge-token", "from-env"}}).result_int(), 401u);
    EXPECT_EQ(other.send(http::verb::get, "/api/ping", {{"x-bridge-token", "given"}}).result_int(), 200u);
  }
  finish(openAgain);
  finish(given);
  EXPECT_EQ(openAgain.out.str(), open.out.str());
  EXPECT_EQ(given.out.str(),
            "bridge listening on http://127.0.0.1:0\nbridge auth enabled (x-bridge-token)\n"
            "bridge cockpit on http://127.0.0.1:0/cockpit/\n");
  Running fromEnv;
  const uint16_t envPort = serve(fromEnv, {"--listen=127.0.0.1:0"}, true);
  ASSERT_NE(envPort, 0);
  {
    Client client(envPort);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping").result_int(), 401u);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping", {{"x-bridge-token", "from-env"}}).result_int(), 200u);
  }
  finish(fromEnv);
  EXPECT_EQ(fromEnv.out.str(),
            "bridge listening on http://127.0.0.1:0\nbridge auth enabled (x-bridge-token)\n"
            "bridge cockpit on http://127.0.0.1:0/cockpit/\n");
  // A token file is made only when the bridge has to find a token by itself. None of the runs
  // above needed one: they were open or had a token given.
  EXPECT_EQ(platform::statKind(tokenFilePath(home_.home)), platform::FileKind::kMissing);
}

// Without a token given (or with "--token=" and nothing after it) the bridge
// makes its own once and uses it from then on; only the person's terminal
// sees it, in the cockpit address.
TEST_F(ServeTest, WithoutATokenTheBridgeUsesItsOwn) {
  ScopedEnv routes("SOLVANE_OS_V3_WORKFORCE_ROUTES", routes_.c_str());
  ScopedEnv noToken("SOLVANE_OS_V3_BRIDGE_TOKEN", nullptr);
  const std::string file = tokenFilePath(home_.home);
  Running first;
  const uint16_t port = serve(first, {"--listen=127.0.0.1:0"});
  ASSERT_NE(port, 0);
  // Can be read as soon as serve() returns a port, because the token is settled before the bridge
  // listens.
  const std::string token = base::trimmed(platform::readFile(file).value());
  ASSERT_EQ(token.size(), 64u);
  {
    Client client(port);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping").body(), errorBody("unauthorized"));
    EXPECT_EQ(client.send(http::verb::post, "/api/approve", {}, R"({"approval_id": "apr_x", "resume": true})")
                  .result_int(),
              401u);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping", {{"x-bridge-token", token}}).result_int(), 200u);
  }
  finish(first);
  // The lines both runs have in common. They differ in the cockpit line: the first run has no
  // terminal and must not print the token, while the second does and appends it.
  const std::string told = "bridge listening on http://127.0.0.1:0\nbridge auth enabled (x-bridge-token)\n"
                           "bridge token in " + file + " (plr bridge token prints it)\n";
  EXPECT_EQ(first.out.str(), told + "bridge cockpit on http://127.0.0.1:0/cockpit/\n");

  // Started again, on a terminal, with "--token=" clearing the environment's:
  // the same token, and the address that logs a browser in.
  ScopedEnv envToken("SOLVANE_OS_V3_BRIDGE_TOKEN", "from-env");
  Running second;
  const uint16_t again = serve(second, {"--listen=127.0.0.1:0", "--token="}, true);
  ASSERT_NE(again, 0);
  {
    Client client(again);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping", {{"x-bridge-token", "from-env"}}).result_int(), 401u);
    EXPECT_EQ(client.send(http::verb::get, "/api/ping?bridge_token=" + token).result_int(), 200u);
  }
  finish(second);
  // The token stands after "#", a part of the address that browsers keep to themselves and do not
  // send in the request.
  EXPECT_EQ(second.out.str(), told + "bridge cockpit on http://127.0.0.1:0/cockpit/#token=" + token + "\n");

  // `plr bridge token` prints the token such a start uses.
  std::ostringstream printed;
  // The environment's token comes before the file, as it does when serving. With the variable
  // unset below, the same command prints the one from the file.
  ASSERT_TRUE(cmdBridge(home_.ctx, {"token"}, printed).has_value());
  EXPECT_EQ(printed.str(), "from-env\n");
  ScopedEnv unset("SOLVANE_OS_V3_BRIDGE_TOKEN", nullptr);
  printed.str("");
  ASSERT_TRUE(cmdBridge(home_.ctx, {"token"}, printed).has_value());
  EXPECT_EQ(printed.str(), token + "\n");

  // A damaged file stops the start: never a bridge without a token.
  ASSERT_TRUE(platform::replaceFile(file, "not a token\n", 0600).has_value());
  Running damaged;
  EXPECT_EQ(serve(damaged, {"--listen=127.0.0.1:0"}), 0);
  // Joined directly: the command has already ended by itself, so there is nothing to cancel. The
  // join still has to come before status and out are read.
  damaged.thread.join();
  EXPECT_EQ(damaged.status.error().message(),
            "bridge token file " + file +
                " holds no token (at least 32 letters, digits, '-' or '_'); remove it and a new token is made");
  EXPECT_EQ(damaged.out.str(), "");
}

// Which web pages may call the bridge, with the port it really serves when
// told to take any free one.
TEST_F(ServeTest, AcceptsItsOwnOriginOnThePortItServesAndTheListedOnes) {
  ScopedEnv routes("SOLVANE_OS_V3_WORKFORCE_ROUTES", routes_.c_str());
  // The blanks around the entries are deliberate; the list must match without them.
  ScopedEnv allowed("SOLVANE_OS_V3_BRIDGE_ALLOWED_ORIGINS", " http://localhost:5173 , https://cockpit.example:8443");
  Running r;
  const uint16_t port = serve(r, {"--listen=127.0.0.1:0", "--token=tok"});
  ASSERT_NE(port, 0);
  const std::string own = std::to_string(port);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned want;
  };
  // The origin is compared with the port really served, so the ":0" of the --listen argument is
  // refused, as is 5174 next to the listed 5173. A listed Origin is accepted even when
  // Sec-Fetch-Site says cross-site. Without an Origin that field decides: cross-site and same-site
  // are refused, same-origin and none pass.
  const Case cases[] = {
      {{{"Origin", "http://127.0.0.1:" + own}}, 200},
      {{{"Origin", "http://localhost:" + own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "http://127.0.0.1:0"}}, 403},
      {{{"Origin", "http://localhost:5173"}}, 200},
      {{{"Origin", "https://cockpit.example:8443"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {{{"Origin", "http://localhost:5174"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{}, 200},
  };
  Client client(port);
  for (const Case& c : cases) {
    auto headers = c.headers;
    SCOPED_TRACE(headers.empty() ? "no headers" : headers[0].first + ": " + headers[0].second);
    // The right token goes with every case, so a 403 can come only from the origin rules.
    headers.emplace_back("x-bridge-token", "tok");
    HttpResponse w = client.send(http::verb::get, "/api/ping", headers);
    EXPECT_EQ(w.result_int(), c.want);
    if (c.want == 403) {
      EXPECT_EQ(w.body(), errorBody("forbidden_origin"));
    }
  }
  finish(r);
}

TEST_F(ServeTest, ReportsAnAddressThatCannotBeOpened) {
  ScopedEnv routes("SOLVANE_OS_V3_WORKFORCE_ROUTES", routes_.c_str());
  asio::io_context ioc;
  // Binds a free port and keeps it until the test ends, so the command below is certain to find
  // the address taken.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::ostringstream out;
  // Without a ServeControl nothing could stop the command from here, but it returns by itself
  // because the address cannot be opened.
  auto st = cmdBridgeServe(home_.ctx, {"--listen=" + address}, out);
  ASSERT_FALSE(st.has_value());
#ifdef _WIN32
  // Wine reports a taken address as "access denied" (Windows itself as
  // WSAEADDRINUSE); both are the system's words.
  EXPECT_TRUE(st.error().message().starts_with("listen tcp " + address + ": bind: ")) << st.error().message();
#else
  EXPECT_EQ(st.error().message(), "listen tcp " + address + ": bind: Address already in use");
#endif
  // The settings are announced before the address is opened, so these lines appear even though the
  // start fails.
  EXPECT_EQ(out.str(), "bridge listening on http://" + address + "\nbridge auth enabled (x-bridge-token)\nbridge cockpit on http://" +
                          address + "/cockpit/\n");
  EXPECT_EQ(cmdBridgeServe(home_.ctx, {"--listen=127.0.0.1"}, out).error().message(),
            "bridge listen address \"127.0.0.1\": missing port; want host:port with a port from 1 to 65535, for "
            "example 127.0.0.1:7810");
}

// ---- https gateway ----

#ifdef _WIN32

// The Windows build has no TLS library: an https gateway is refused with a
// clear error, nothing is sent.
TEST(HttpsGatewayTest, IsRefusedClearlyWithoutTls) {
  HttpClient client;
  auto got = client.post("https://127.0.0.1:1/v1/chat/completions", {}, "{}", base::Context());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "Post \"https://127.0.0.1:1/v1/chat/completions\": https is not available in this build (no TLS library); "
            "use an http address");
}

#else

struct Pem {
  std::string cert;
  std::string key;
};

// A self-signed certificate for 127.0.0.1 and localhost, valid from
// yesterday to tomorrow.
Pem makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("plr test gateway"), -1,
                             -1, 0);
  // Subject and issuer are the same name, and the certificate is signed with its own key further
  // down. It can therefore be used directly as the trusted root.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The client compares the host in the address with the alternative names, so both forms the test
  // uses are listed, the IP address as IP and localhost as DNS. CA:TRUE lets the certificate stand
  // as an authority for itself.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    // X509_add_ext() stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates and extensions, so it has to come after the last change
  // to them.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, so the text is copied before BIO_free() releases it.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  Pem out{pem([&](BIO* b) { PEM_write_bio_X509(b, x); }),
          pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Answers every https request with one chat-completions sentence.
class TlsGateway {
 public:
  explicit TlsGateway(const Pem& pem) : tls_(asio::ssl::context::tls_server), acceptor_(ioc_) {
    tls_.use_certificate_chain(asio::buffer(pem.cert));
    tls_.use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread starts last, with the socket already listening and port_ set. A client that
    // connects before the first accept() waits in the system's queue.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsGateway() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    {
      // Wake the blocked accept.
      asio::io_context ioc;
      tcp::socket poke(ioc);
      poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    }
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      // On destruction the acceptor is closed first and a connection is made to wake this call.
      // The check of is_open() makes the thread leave then, even when accept() has succeeded with
      // that connection, so the join can finish.
      if (ec || !acceptor_.is_open()) return;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      // This ends the connection and not the thread: in the second half of the test the client
      // breaks off the handshake, and the gateway has to be ready for whatever comes next.
      if (ec) continue;  // the client refused the certificate
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = R"({"choices": [{"message": {"content": "secure"}}]})";
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }
  asio::io_context ioc_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(HttpsGatewayTest, VerifiesTheGatewaysCertificate) {
  TempHome home;
  const Pem pem = makeCertificate();
  TlsGateway gateway(pem);
  const std::string trusted = home.root() + "/gateway.pem";
  ASSERT_TRUE(platform::writeFile(trusted, pem.cert, 0644).has_value());
  bridgeServer server(home.ctx);
  server.newAPIKey = "key";
  // Gives the model's answer, or the error with "error: " in front, so that one string comparison
  // covers both outcomes. The server stays the same and just the gateway's address changes.
  auto invoke = [&](const std::string& base) {
    server.newAPIBaseURL = base;
    auto got = server.invokeRouteModel({}, "health_score_fast", "Summarize health risk in one short sentence.");
    return got ? *got : "error: " + got.error().message();
  };
  const std::string port = std::to_string(gateway.port());
  {
    // OpenSSL takes its trusted certificates from the file this variable names. The inner block
    // ends the setting before the opposite one is made.
    ScopedEnv trust("SSL_CERT_FILE", trusted.c_str());
    EXPECT_EQ(invoke("https://127.0.0.1:" + port), "secure");
    // Uses the certificate's DNS name instead of its IP address, and checks that a slash at the
    // end of the base address does no harm.
    EXPECT_EQ(invoke("https://localhost:" + port + "/"), "secure");
  }
  // An empty file means no trusted root, so the certificate accepted a moment ago must now fail.
  // The same server object makes the call, which shows that trust from the earlier connections is
  // not carried over.
  ScopedEnv distrust("SSL_CERT_FILE", "/dev/null");
  EXPECT_TRUE(invoke("https://127.0.0.1:" + port)
                  .starts_with("error: Post \"https://127.0.0.1:" + port +
                               "/v1/chat/completions\": tls: certificate verify failed"));
}

#endif

}  // namespace
}  // namespace plr::bridge
