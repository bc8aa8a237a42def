// The bridge server object every handler works on, the route table, the
// shared-token check and the JSON answer writer. Nothing here knows about
// sockets: handlers take a Request and give back a Reply, and the transport
// (transport.h) carries them over HTTP and WebSocket.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "bridge/http_client.h"
#include "bridge/http_types.h"
#include "bridge/mux.h"
#include "events/event.h"
#include "events/summaries.h"
#include "ops/context.h"

namespace plr::bridge {

// ---- automation mode ----

struct automationMode {
  std::string Mode;
  bool Enabled = false;
  int64_t HeartbeatMinutes = 0;
  std::optional<std::vector<std::string>> EventTypes;
  std::string UpdatedAt;

  friend bool operator==(const automationMode&, const automationMode&) = default;
};

automationMode defaultMode();
// Mode word lower-cased and trimmed ("heartbeat" or "event_triggered"),
// interval in 1..60 (below 1 means 5), default event types when none, the
// stamp set to now; Enabled untouched.
automationMode normalizeMode(automationMode m);
// The record as an indented document with its final line feed.
std::string encodeMode(const automationMode& m);
// Decodes a record; keys matched without regard to case, a value of the
// wrong type is an error, JSON null is the empty record.
base::Result<automationMode> decodeMode(std::string_view text);
// <home>/config/automation_mode.json
std::string modePath(const std::string& home);

// ---- workforce routes ----

struct workforceRoute {
  std::string RouteKey;
  std::string Provider;
  std::string Model;
  std::string Notes;
};

struct workforceRoutes {
  int64_t SchemaVersion = 0;
  std::string Owner;
  std::string Visibility;
  std::map<std::string, workforceRoute> Routes;
};

base::Result<workforceRoutes> decodeRoutes(std::string_view text);
// The route file: $SOLVANE_OS_V3_WORKFORCE_ROUTES, configs/ of the working
// directory, configs/ two levels above the home; the first that exists, else
// the relative path.
std::string resolveRoutesPath(const std::string& home);
// The chat-completions request body for a route key and a prompt.
std::string chatRequestBody(std::string_view routeKey, std::string_view prompt);
// The base URL without its trailing slashes, then "/v1/chat/completions".
std::string chatCompletionsURL(std::string_view baseURL);
// The first choice's content, trimmed.
base::Result<std::string> decodeChatAnswer(std::string_view body);


// The request body as a JSON object: exactly the first JSON value of the
// body (null counts as an empty object). Empty bodies, malformed JSON and
// values that are not objects fail.
base::Result<boost::json::object> decodeBodyObject(std::string_view body);
using base::parseDecimal;
// Byte-for-byte equality whose time does not depend on where the strings
// differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

class bridgeServer {
 public:
  explicit bridgeServer(ops::appContext context);
  ~bridgeServer();
  bridgeServer(const bridgeServer&) = delete;
  bridgeServer& operator=(const bridgeServer&) = delete;

  // Set before serving, read-only afterwards.
  ops::appContext ctx;
  std::string token;  // empty: no authentication
  std::string newAPIBaseURL;
  std::string newAPIKey;
  HttpClient newAPIClient;

  // Guards mode and heartbeatStop.
  std::mutex modeMu;
  automationMode mode;
  std::optional<base::Context> heartbeatStop;

  std::string routesPath;
  workforceRoutes routes;  // guarded by routesMu
  mutable std::shared_mutex routesMu;

  // Which browsers may reach the bridge. Requests must name localhost, an
  // IP address or listenHost in their Host header. The web origins accepted
  // are the bridge's own (http:// with 127.0.0.1, localhost, [::1] or
  // listenHost, and listenPort, the port it serves) and allowedOrigins
  // (scheme://host:port, exactly); see acceptsOrigin.
  std::string listenHost;
  uint16_t listenPort = 0;  // 0: not known, so no origin is the bridge's own
  std::vector<std::string> allowedOrigins;
  // Whether a web page of the origin (an Origin header's value) may call
  // the bridge.
  bool acceptsOrigin(std::string_view origin) const;

  // Cancelled when the server stops: the gateway requests of running
  // handlers end at once.
  base::Context stopping = base::Context::withCancel(base::Context());

  // What the run lists show of each run, read again only where a log
  // changed since the previous request.
  mutable events::SummaryCache runSummaries;

  // The length of one heartbeat minute; tests shorten it.
  std::chrono::nanoseconds heartbeatMinute = std::chrono::minutes(1);

  // Where the bridge reports what it does while serving (the Telegram
  // service's start and stop lines); tests catch it.
  std::ostream* console = &std::cout;
  // One line to the console, whole, whichever handler thread says it.
  void say(std::string_view line) const;

  // ---- routing ----

  // Registers the rows of routeTable() (routes.h); called once before
  // serving.
  void installRoutes();
  // The answer for a request whose headers are in: the host and origin
  // checks, then the route table.
  Dispatch dispatch(const Request& r) const;
  const ServeMux& mux() const { return mux_; }

  // ---- the token check the route table makes ----

  // True when the request may proceed; otherwise w holds the 401 answer.
  bool requireAuth(Response& w, const Request& r) const;

  // ---- handlers ----
  // Reached through their rows of the route table, which have checked the
  // method and the token already.

  Response handlePing(const Request& r) const;
  Response handleRunCreate(const Request& r) const;
  Response handleRuns(const Request& r) const;
  Response handleEvents(const Request& r) const;
  Reply handleWatch(const Request& r) const;
  Reply handleWSEvents(const Request& r) const;
  Response handleAutomationMode(const Request& r);

  // ---- automation mode ----

  // Loads the mode file into mode (defaults written when it is absent or
  // undecodable). Takes modeMu.
  base::Status loadMode();
  // Writes mode to its file; the caller holds modeMu.
  base::Status saveModeLocked();
  // Stops the heartbeat task and starts a new one when the mode is an
  // enabled heartbeat; the caller holds modeMu.
  void applyModeLocked();
  // The heartbeat task's body: a wake every interval until cancelled.
  void runHeartbeatLoop(const base::Context& cancel, std::chrono::nanoseconds interval) const;

  // ---- workforce routes and gateway ----

  // Reads routesPath and replaces routes.
  base::Status loadRoutes();
  std::optional<workforceRoute> routeFor(std::string_view routeKey) const;
  bool newAPIEnabled() const;
  // One sentence from the gateway for the route key.
  base::Result<std::string> invokeRouteModel(const base::Context& cancel, std::string_view routeKey,
                                             std::string_view prompt) const;

 private:
  mutable std::mutex consoleMu_;
  std::string redactSecrets(std::string text) const;
  void appendBestEffort(events::Event e) const;

  // The whole run list as last answered, and the version of the summaries
  // it was made from.
  mutable std::mutex runsAnswerMu_;
  mutable uint64_t runsAnswerVersion_ = 0;
  mutable std::shared_ptr<const std::string> runsAnswer_;

  ServeMux mux_;
  // Each route's twin whose answers carry the CORS headers, for requests
  // from an accepted Origin; filled with the route table.
  std::map<const Endpoint*, Endpoint> corsEndpoints_;

  struct heartbeatTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Every heartbeat thread started and not yet joined; guarded by modeMu.
  std::vector<heartbeatTask> heartbeatTasks_;
};

}  // namespace plr::bridge
