/*
 * Turns a constant table of routes into endpoints a multiplexer can serve. Each row stores a plain
 * function pointer made by call<>, which adapts differing handler shapes to one signature.
 * routeEndpoint binds a row to a server as a precheck that can refuse the request and a handler
 * that does the work. That handler wrapper checks nothing itself, so the precheck has to run first
 * and its response, if any, has to be sent instead.
 */
#include "bridge/routes.h"

#include <type_traits>

#include "bridge/approval_endpoints.h"
#include "bridge/cockpit.h"
#include "bridge/health.h"
#include "bridge/module_endpoints.h"
#include "bridge/server.h"

namespace plr::bridge {

namespace {

// One handler shape for the table, whichever way the handler is written: a
// member of the server, a function of the server and the request, or a
// function of the request alone.
template <auto fn>
Reply call(bridgeServer& s, const Request& r) {
  // Branches not taken are discarded at compile time, so one body can hold calls that would not
  // compile for the other shapes. A free function must accept the server as const: one asking for
  // bridgeServer& fails the second test, lands in the last branch and does not compile.
  if constexpr (std::is_member_function_pointer_v<decltype(fn)>) {
    return (s.*fn)(r);
  } else if constexpr (std::is_invocable_v<decltype(fn), const bridgeServer&, const Request&>) {
    return fn(s, r);
  } else {
    return fn(r);
  }
}

using S = bridgeServer;

// Fields a row leaves out take Route's defaults: token checked after the method, no body read,
// worker pool. "/api/approvals" and "/api/approvals/" are separate rows, so the bare path is
// served and not redirected to the slash form.
constexpr Route kRoutes[] = {
    {.pattern = "/api/ping", .methods = kGet, .runsInline = true, .handler = call<&S::handlePing>},
    {.pattern = "/api/run", .methods = kPost, .readsBody = true, .handler = call<&S::handleRunCreate>},
    {.pattern = "/api/runs", .methods = kGet, .handler = call<&S::handleRuns>},
    {.pattern = "/api/events/", .methods = kGet, .handler = call<&S::handleEvents>},
    {.pattern = "/api/watch/", .methods = kGet, .handler = call<&S::handleWatch>},
    {.pattern = "/api/ws/events/", .methods = kGet, .handler = call<&S::handleWSEvents>},

    {.pattern = "/api/mcp/audit", .methods = kGet, .handler = call<handleMCPAudit>},
    {.pattern = "/api/mcp/manifest", .methods = kGet, .handler = call<handleMCPManifest>},
    {.pattern = "/api/mcp/status", .methods = kGet, .handler = call<handleMCPStatus>},
    {.pattern = "/api/mcp/start", .methods = kPost, .readsBody = true, .handler = call<handleMCPStart>},
    {.pattern = "/api/mcp/stop", .methods = kPost, .readsBody = true, .handler = call<handleMCPStop>},
    {.pattern = "/api/mcp/open", .methods = kPost, .readsBody = true, .handler = call<handleMCPOpen>},
    {.pattern = "/api/mcp/tools/", .methods = kGet, .handler = call<handleMCPTools>},
    {.pattern = "/api/mcp/call", .methods = kPost, .readsBody = true, .handler = call<handleMCPCall>},
    {.pattern = "/api/mcp/resume", .methods = kPost, .readsBody = true, .handler = call<handleMCPResume>},
    {.pattern = "/api/subcli/profiles", .methods = kGet, .handler = call<handleSubCLIProfiles>},
    {.pattern = "/api/subcli/spawn", .methods = kPost, .readsBody = true, .handler = call<handleSubCLISpawn>},
    {.pattern = "/api/subcli/result", .methods = kGet, .handler = call<handleSubCLIResult>},
    // The Telegram service takes no body: a POST's is dropped unread.
    {.pattern = "/api/telegram/start", .methods = kPost, .handler = call<handleTelegramStart>},
    {.pattern = "/api/telegram/status", .methods = kGet, .handler = call<handleTelegramStatus>},
    {.pattern = "/api/telegram/stop", .methods = kPost, .handler = call<handleTelegramStop>},

    {.pattern = "/api/approvals", .methods = kGet, .handler = call<handleApprovals>},
    {.pattern = "/api/approvals/", .methods = kGet, .handler = call<handleApproval>},
    {.pattern = "/api/approve", .methods = kPost, .readsBody = true, .handler = call<handleApprove>},
    {.pattern = "/api/deny", .methods = kPost, .readsBody = true, .handler = call<handleDeny>},

    // A POST is a GET here; its body is not read.
    {.pattern = "/api/health/check", .methods = kGet | kPost, .handler = call<handleHealthCheck>},
    // The one route that checks the token before the method.
    {.pattern = "/api/automation/mode",
     .methods = kGet | kPost,
     .token = TokenCheck::kBeforeMethod,
     .readsBody = true,
     .handler = call<&S::handleAutomationMode>},
    {.pattern = "/api/runs/summary", .methods = kGet, .handler = call<handleRunSummary>},
    {.pattern = "/cockpit/",
     .methods = kGet,
     .token = TokenCheck::kNone,
     .runsInline = true,
     .handler = call<handleCockpit>},
};

bool allows(const Route& row, std::string_view method) {
  // The comparison is case-sensitive, so "get" is refused like an unknown method.
  if (method == "GET") return (row.methods & kGet) != 0;
  if (method == "POST") return (row.methods & kPost) != 0;
  return false;
}

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

std::optional<Response> routeRefusal(const bridgeServer& s, const Route& row, const Request& r) {
  // requireAuth has to leave the refusal in w when it returns false, as w is then returned as it
  // stands.
  Response w;
  // When requireAuth refuses, a PUT to /api/automation/mode stops here, but a PUT to /api/runs
  // gets 405 without the token being looked at.
  if (row.token == TokenCheck::kBeforeMethod && !s.requireAuth(w, r)) return w;
  if (!allows(row, r.method)) return errorResponse(405, "method_not_allowed");
  if (row.token == TokenCheck::kAfterMethod && !s.requireAuth(w, r)) return w;
  return std::nullopt;
}

Endpoint routeEndpoint(bridgeServer& s, const Route& row) {
  Endpoint e;
  // s is held by reference and must outlive the endpoint; the handler pointer is copied.
  e.handler = [&s, handler = row.handler](const Request& r) { return handler(s, r); };
  e.readsBody = row.readsBody;
  e.bodyLimit = row.bodyLimit;
  // row is copied whole, so the Route passed in need not outlive the endpoint.
  e.precheck = [&s, row](const Request& r) { return routeRefusal(s, row, r); };
  e.runsInline = row.runsInline;
  return e;
}

}  // namespace plr::bridge
