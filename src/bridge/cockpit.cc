/*
 * Answers requests for the built-in page, works out the address a person opens, writes the run
 * list as JSON and puts cross-origin headers on answers. A page request loses its prefix, is
 * matched by exact file name and is answered from the built-in bytes. corsEndpoint wraps another
 * endpoint so that addCorsHeaders also reaches precheck refusals and answers a long poll gives
 * later. The origin is echoed back without a check here, so whoever calls the CORS functions must
 * have accepted it first.
 */
#include "bridge/cockpit.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "bridge/server.h"

namespace plr::bridge {

namespace {

constexpr std::string_view kPrefix = "/cockpit/";

// The page loads only its own files and talks only to its own origin; it may
// not be framed, since a framed page could be tricked into a click on
// "Approve".
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string originOf(const Request& r) { return base::trimmed(r.header("Origin")); }

}  // namespace

const CockpitAsset* findCockpitAsset(std::string_view rest) {
  if (rest.empty()) rest = "index.html";
  for (const CockpitAsset& a : cockpitAssets()) {
    if (a.name == rest) return &a;
  }
  return nullptr;
}

std::string_view cockpitContentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

Response handleCockpit(const Request& r) {
  std::string_view rest = r.path;
  // The min matters because remove_prefix past the end is undefined. "/cockpit/cockpit.js" leaves
  // "cockpit.js"; a path no longer than the prefix leaves "", which means the index page.
  rest.remove_prefix(std::min(rest.size(), kPrefix.size()));
  const CockpitAsset* asset = findCockpitAsset(rest);
  if (asset == nullptr) return notFoundResponse();
  Response w;
  w.setHeader("Content-Type", std::string(cockpitContentType(asset->name)));
  // Always asked again (cheaply): a new plr must never run an old page.
  w.setHeader("Cache-Control", "no-cache");
  // Browsers then keep to the type set above instead of guessing, so a new kind of asset needs its
  // extension in cockpitContentType.
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setHeader("X-Frame-Options", "DENY");
  w.setHeader("Referrer-Policy", "no-referrer");
  w.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
  w.body = std::string(asset->data);
  return w;
}

std::string cockpitAddress(std::string_view listen) {
  const auto parts = splitHostPort(listen).value_or(HostPort{});
  // The brackets go back on first, because the wildcard test below compares against "[::]":
  // "[::]:7810" becomes "[::1]" and keeps ":7810".
  std::string host = parts.bracketed ? "[" + parts.host + "]" : parts.host;
  const std::string port = parts.port ? ":" + *parts.port : "";
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return "http://" + host + port + std::string(kPrefix);
}

Response handleRunSummary(const bridgeServer& s, const Request&) {
  Response w;
  struct row {
    std::string id;
    std::string status;
    std::string message;
    size_t count = 0;
    base::Timestamp created;
    base::Timestamp updated;
  };
  std::vector<row> rows;
  // A failed visit drops the rows gathered so far and answers 500, so a partial list is never
  // taken for a full one.
  auto st = s.runSummaries.visit(*s.ctx.eventStore, [&](const events::RunSummary& run) {
    rows.push_back({run.runId, run.status, run.message, run.count, run.created, run.updated});
  });
  if (!st) return errorResponse(500, st.error().message());
  // The store lists ids newest name first; runs are ordered by when they
  // began, which also places held-call runs and the bridge's own runs
  // among the others.
  std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    // Swapped operands sort in descending order, and nanos decide within one second. Equal times
    // keep the store's order, since the sort is stable.
    return std::pair(b.created.seconds, b.created.nanos) < std::pair(a.created.seconds, a.created.nanos);
  });
  base::JsonWriter doc(base::JsonWriter::Style::kIndented);
  doc.beginObject();
  doc.key("runs");
  doc.beginArray();
  for (const row& x : rows) {
    doc.beginObject();
    doc.field("run_id", x.id);
    doc.field("status", x.status);
    doc.field("message", x.message);
    doc.field("count", static_cast<int64_t>(x.count));
    // A run without events has no times to show, so both fields are empty strings.
    doc.field("created_at", x.count == 0 ? std::string() : base::formatRFC3339(x.created));
    doc.field("updated_at", x.count == 0 ? std::string() : base::formatRFC3339(x.updated));
    doc.endObject();
  }
  doc.endArray();
  doc.endObject();
  writeJSONDocument(w, 200, doc.take());
  return w;
}

// ---- CORS ----

void addCorsHeaders(Response& w, std::string_view origin) {
  w.setHeader("Access-Control-Allow-Origin", std::string(origin));
  // The allowed origin differs by request, so a cache must not hand this answer to another origin.
  w.setHeader("Vary", "Origin");
}

Response corsPreflight(std::string_view origin) {
  Response w;
  w.status = 204;
  addCorsHeaders(w, origin);
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  // A browser refuses to send a custom header that is not listed here, so a new one used by the
  // page must be added.
  w.setHeader("Access-Control-Allow-Headers", "x-bridge-token, content-type");
  w.setHeader("Access-Control-Max-Age", "600");
  return w;
}

Endpoint corsEndpoint(const Endpoint& inner) {
  Endpoint e = inner;
  e.handler = [handler = inner.handler](const Request& r) -> Reply {
    Reply reply = handler(r);
    // An owned copy, since the long-poll closures below run after this handler has returned.
    const std::string origin = originOf(r);
    if (auto* w = std::get_if<Response>(&reply)) {
      addCorsHeaders(*w, origin);
    } else if (auto* poll = std::get_if<LongPoll>(&reply)) {
      // The old callable moves into the new one before it is replaced. An empty result means no
      // answer yet and passes through untouched.
      poll->poll = [inner = std::move(poll->poll), origin]() -> std::optional<Response> {
        std::optional<Response> answer = inner();
        if (answer) addCorsHeaders(*answer, origin);
        return answer;
      };
      poll->expire = [inner = std::move(poll->expire), origin]() {
        Response answer = inner();
        addCorsHeaders(answer, origin);
        return answer;
      };
    }
    return reply;
  };
  // An endpoint without a precheck stays without one; wrapping an empty function would make it
  // look present and throw when called.
  if (inner.precheck) {
    e.precheck = [precheck = inner.precheck](const Request& r) -> std::optional<Response> {
      std::optional<Response> refused = precheck(r);
      if (refused) addCorsHeaders(*refused, originOf(r));
      return refused;
    };
  }
  return e;
}

}  // namespace plr::bridge
