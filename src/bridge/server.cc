#include "bridge/server.h"

#include <algorithm>
#include <boost/json/stream_parser.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "bridge/cockpit.h"
#include "bridge/routes.h"
#include "platform/platform.h"

namespace plr::bridge {

namespace json = boost::json;

base::Result<json::object> decodeBodyObject(std::string_view body) {
  // The body holds one JSON value; whatever follows it is not looked at.
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  const size_t used = p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::fail("invalid JSON: " + ec.message());
  auto value = base::parseJson(body.substr(0, used));
  if (!value) return base::fail(value.error());
  if (value->is_null()) return json::object();
  if (!value->is_object()) return base::fail(base::typeError("request", *value, "object"));
  return std::move(value->get_object());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of a is compared, so the time taken says nothing about how
  // long a prefix of the secret was guessed right.
  volatile unsigned diff = a.size() == b.size() ? 0 : 1;
  const size_t n = b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char other = n == 0 ? 0 : static_cast<unsigned char>(b[i % n]);
    diff = diff | (static_cast<unsigned char>(a[i]) ^ other);
  }
  return diff == 0;
}

// ---- the server ----

bridgeServer::bridgeServer(ops::appContext context) : ctx(std::move(context)) {}

bridgeServer::~bridgeServer() {
  std::vector<heartbeatTask> tasks;
  {
    std::lock_guard lock(modeMu);
    if (heartbeatStop) heartbeatStop->cancel();
    heartbeatStop.reset();
    tasks = std::move(heartbeatTasks_);
  }
  for (auto& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void bridgeServer::appendBestEffort(events::Event e) const {
  if (ctx.eventStore) (void)ctx.eventStore->Append(std::move(e));
}

std::string bridgeServer::redactSecrets(std::string text) const {
  // Gateways have been known to echo request headers in their errors. Very
  // short values are left alone: replacing them would mangle the message
  // and they protect nothing.
  for (const std::string& secret : {newAPIKey, token}) {
    if (secret.size() < 4) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      at += 10;
    }
  }
  return text;
}

void bridgeServer::installRoutes() {
  for (const Route& row : routeTable()) mux_.handle(std::string(row.pattern), routeEndpoint(*this, row));
  for (const std::string& pattern : mux_.patterns()) {
    const Endpoint* e = mux_.endpoint(pattern);
    corsEndpoints_.emplace(e, corsEndpoint(*e));
  }
}

Dispatch bridgeServer::dispatch(const Request& r) const {
  const std::string host = r.host();
  if (host.empty() && r.version >= 11) {
    Response w;
    w.status = 400;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("Connection", "close");
    w.body = "400 Bad Request: missing required Host header";
    return w;
  }
  // A web page whose name was re-pointed at this machine (DNS rebinding)
  // still sends its own name as the host.
  if (!host.empty()) {
    const std::string name = stripPort(host);
    if (!isIPLiteral(name) && !base::equalFoldAscii(name, "localhost") &&
        !(!listenHost.empty() && base::equalFoldAscii(name, listenHost))) {
      return errorResponse(403, "forbidden_host");
    }
  }
  // Browsers send Origin on cross-origin requests, on POSTs and on
  // WebSocket upgrades, and Sec-Fetch-Site on every request: a page of
  // another site (another port of this machine included) cannot make the
  // bridge act, not even with a plain <img> or link that carries no Origin.
  // Clients that are no browser send neither.
  if (!r.hasHeader("Origin")) {
    const std::string site = base::toLowerAscii(base::trimmed(r.header("Sec-Fetch-Site")));
    if (site == "cross-site" || site == "same-site") return errorResponse(403, "forbidden_origin");
    return mux_.route(r);
  }
  const std::string origin = base::trimmed(r.header("Origin"));
  if (!acceptsOrigin(origin)) return errorResponse(403, "forbidden_origin");
  // A page of that origin may read the answers (CORS); a preflight is
  // answered here, before any route's checks.
  if (r.method == "OPTIONS" && r.hasHeader("Access-Control-Request-Method")) return corsPreflight(origin);
  Dispatch routed = mux_.route(r);
  if (auto* answer = std::get_if<Response>(&routed)) {
    addCorsHeaders(*answer, origin);
    return routed;
  }
  return &corsEndpoints_.at(std::get<const Endpoint*>(routed));
}

bool bridgeServer::acceptsOrigin(std::string_view origin) const {
  for (const std::string& allowed : allowedOrigins) {
    if (origin == allowed) return true;
  }
  if (listenPort == 0) return false;
  // The bridge's own pages: the address it prints, and the other names of
  // this port on loopback. Browsers write the host in lower case and leave
  // out port 80.
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || !base::equalFoldAscii(origin.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const auto parts = splitHostPort(origin.substr(kScheme.size()));
  if (!parts) return false;
  const std::string port = std::to_string(listenPort);
  if (parts->port ? *parts->port != port : listenPort != 80) return false;
  const std::string& host = parts->host;
  // An IPv6 host has its brackets, and only IPv6 hosts do.
  if (parts->bracketed != (host.find(':') != std::string::npos)) return false;
  for (std::string_view own : {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("::1"),
                               std::string_view(listenHost)}) {
    if (!own.empty() && base::equalFoldAscii(host, own)) return true;
  }
  return false;
}

void bridgeServer::say(std::string_view line) const {
  std::lock_guard lock(consoleMu_);
  *console << line << '\n';
  console->flush();
}

bool bridgeServer::requireAuth(Response& w, const Request& r) const {
  if (token.empty()) return true;
  std::string given = base::trimmed(r.header("x-bridge-token"));
  if (given.empty()) given = base::trimmed(r.query("bridge_token").value_or(""));
  if (constantTimeEquals(given, token)) return true;
  w = errorResponse(401, "unauthorized");
  return false;
}

Response bridgeServer::handlePing(const Request&) const {
  Response w;
  // The answer changes once a second: each network thread keeps the
  // current one.
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t nanos = platform::nowUnixNanos();
  const int64_t second = nanos / kSecond - (nanos % kSecond < 0 ? 1 : 0);
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local std::string cached;
  if (second != cachedSecond) {
    const std::string now = base::formatRFC3339(base::Timestamp::fromUnixNanos(nanos));
    Response fresh;
    writeJSON(fresh, 200, json::object{{"ok", true}, {"bridge", "plr"}, {"timestamp", now}});
    cached = std::move(fresh.body);
    cachedSecond = second;
  }
  w.status = 200;
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.body = cached;
  return w;
}

}  // namespace plr::bridge
