// The values the bridge's handlers work on: a request as the transport read
// it and the reply a handler gives back. No network type appears here, so
// handlers are plain functions that tests call directly.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace plr::bridge {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as sent, for example "GET"
  std::string target;  // the request target as sent
  std::string path;    // the target's path, percent-decoded once
  std::string rawQuery;
  Headers headers;  // in the order received
  std::string body;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1

  // Builds a request from the request line's parts. Fails on a target that
  // is not a path (or an absolute URL) or whose escapes are malformed.
  static base::Result<Request> make(std::string method, std::string target, Headers headers = {},
                                    std::string body = {});

  // The first value of the header, names compared without regard to case;
  // empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of the query parameter; nullopt when absent.
  std::optional<std::string> query(std::string_view name) const;
  // The host the request names: the Host header, or the authority of an
  // absolute-form target.
  std::string host() const;

 private:
  std::string targetHost_;
};

// The rest of an answer's body, made while the answer is sent: each call
// gives the next piece, an empty one at the end. An error ends the
// connection where it stands, so the client sees the body cut short.
using BodyPieces = std::function<base::Result<std::string>()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // For answers that grow with a log: what follows body, sent as it is made
  // (in chunks, without a Content-Length), so that no copy of the whole
  // answer is ever held.
  BodyPieces pieces;

  void setHeader(std::string_view name, std::string value);
  // The first value of the header; empty when absent.
  std::string header(std::string_view name) const;
  // The whole body, the pieces made and appended (for callers that want it
  // in one string, such as tests); pieces is empty afterwards.
  base::Result<std::string> wholeBody();
};

// ---- JSON answers ----

// Writes a complete JSON answer: Content-Type, status, the value indented
// by two spaces with a final line feed (maps with sorted keys).
void writeJSON(Response& w, int status, const boost::json::value& v);
// The same for a document already encoded in indented form (records that
// keep their field order); the final line feed is added here.
void writeJSONDocument(Response& w, int status, std::string doc);
// {"error": message}
Response errorResponse(int status, std::string_view message);

// A long poll: the transport calls poll() at once and then every interval
// until it yields an answer or the wait is over, then answers expire().
struct LongPoll {
  std::chrono::milliseconds wait{0};
  std::chrono::milliseconds interval{0};
  std::function<std::optional<Response>()> poll;
  std::function<Response()> expire;
};

// What one tick of an event stream sends (nothing when message is empty) and
// whether the stream ends after it.
struct StreamTick {
  std::string message;
  bool end = false;
  // The next tick follows at once (a catch-up sent in parts).
  bool more = false;
};

// A server-to-client WebSocket stream: after the upgrade the transport calls
// tick() every interval, first one interval after the upgrade, sends its
// message as one text message and ends when a send fails or the tick says so.
struct EventStream {
  std::chrono::milliseconds interval{0};
  std::function<StreamTick()> tick;
};

using Reply = std::variant<Response, LongPoll, EventStream>;
using Handler = std::function<Reply(const Request&)>;

// A registered route as the transport sees it.
struct Endpoint {
  Handler handler;
  // Whether a POST body is read for the handler; other bodies are dropped
  // unread.
  bool readsBody = false;
  // The largest body read for the handler (a larger one is answered 413);
  // without a limit, a route with a precheck reads bodies of any size and
  // one without a precheck up to a megabyte.
  std::optional<uint64_t> bodyLimit;
  // Checks that need no body (method, token), run before the body is read,
  // so a client that may not use the route cannot make the server buffer
  // its body. An answer here is final.
  std::function<std::optional<Response>(const Request&)> precheck;
  // Cheap and never blocking: may run on a network thread. Everything else
  // runs on the worker pool.
  bool runsInline = false;
};

// The dispatcher's decision once the request headers are in: an answer of
// its own (redirect, 404, refused host) or the endpoint that serves it.
using Dispatch = std::variant<Response, const Endpoint*>;

// ---- URL pieces ----

// Percent-decoding of a path ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Percent-decoding of a query component ("+" is a space).
std::optional<std::string> unescapeQuery(std::string_view s);
// Percent-encoding of a path for a Location header: unreserved characters
// and $&+,/:;=@ stay as they are.
std::string escapePath(std::string_view s);
// The values of a raw query string by key, in order; pairs with a malformed
// escape or a semicolon are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

// The parts of "host:port", "[ipv6]:port", "host" or "[ipv6]": the host
// without brackets, and the port text (absent when there is none, empty for
// "host:"). An IPv6 literal needs its brackets once a port may follow.
struct HostPort {
  std::string host;
  std::optional<std::string> port;
  bool bracketed = false;
};
enum class HostPortError { missingBracket, junkAfterBracket, tooManyColons };
std::expected<HostPort, HostPortError> splitHostPort(std::string_view text);
// In the words of a network address error: "missing ']' in address", ...
std::string_view describe(HostPortError err);

// A host[:port] without its port, and an IPv6 literal without its brackets;
// text that is no host[:port] comes back whole.
std::string stripPort(std::string_view hostport);
bool isIPLiteral(std::string_view host);
bool isLoopbackHost(std::string_view host);

}  // namespace plr::bridge
