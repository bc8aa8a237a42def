/*
 * Turns the state of an installation into a scored list of checks and serves it as JSON. The
 * handler computes the report, encodes it and answers 200 whatever the score. Computing starts at
 * 100 and sends each probe through one helper that stores the check and lowers the score. The
 * event takes its copy of the score before the gateway is called, so the order of those steps
 * matters.
 */
#include "bridge/health.h"

#include <algorithm>
#include <boost/json/object.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "bridge/server.h"
#include "mcpregistry/registry.h"
#include "ops/context.h"
#include "ops/telegram.h"
#include "platform/platform.h"

namespace plr::bridge {

namespace json = boost::json;

namespace {

// Serves as the expected model tier, the key of the route looked up and called, and the value
// written to the event.
constexpr std::string_view kRouteKey = "health_score_fast";
constexpr std::string_view kMainModel = "minimax-2.5";
constexpr std::string_view kHealthAgent = "health_score";
constexpr int64_t kPenalty = 20;

struct scoreCard {
  healthReport report;

  // Checks keep the order of the calls. The floor holds at every step: a sixth failure would take
  // 100 to -20, but the score stays 0.
  void add(std::string name, bool ok, std::string note) {
    if (!ok) report.Score = std::max<int64_t>(0, report.Score - kPenalty);
    report.Checks.push_back({std::move(name), ok, std::move(note)});
  }
};

bool mainModelLocked(const ops::appContext& ctx) {
  return ctx.modelPolicy && base::trimSpace(ctx.modelPolicy->MainAgent.Model) == kMainModel;
}

// A missing policy, module table or agent entry counts as a failed check. Spaces around the tier
// are ignored.
bool healthTierSet(const ops::appContext& ctx) {
  if (!ctx.modelPolicy || !ctx.modelPolicy->ModuleAgents) return false;
  const auto& agents = *ctx.modelPolicy->ModuleAgents;
  auto it = agents.find(std::string(kHealthAgent));
  return it != agents.end() && base::trimSpace(it->second.ModelTier) == kRouteKey;
}

bool telegramPollerAlive(const ops::appContext& ctx) {
  return ops::telegramState(ctx).running;
}

}  // namespace

healthReport computeHealthReport(const bridgeServer& s) {
  const ops::appContext& ctx = s.ctx;
  scoreCard card;
  card.report.Score = 100;

  card.add("run_store", ops::dirExists(platform::joinPath({ctx.home, "runs"})), "Run event store path is available.");
  card.add("model_policy_main", mainModelLocked(ctx), "Main agent policy is locked.");
  card.add("health_tier", healthTierSet(ctx), "Health check uses hidden fast diagnostic tier.");
  const bool routed = s.routeFor(kRouteKey).has_value();
  card.add("health_route", routed, "Health score route is loaded from workforce routes.");
  // A failed discovery puts its error text in the note, while an empty list fails with "Installed
  // modules: 0".
  if (auto modules = mcpregistry::Discover(ctx.home); modules) {
    card.add("mcp_registry", !modules->empty(), "Installed modules: " + std::to_string(modules->size()));
  } else {
    card.add("mcp_registry", false, modules.error().message());
  }
  card.add("telegram_poller", telegramPollerAlive(ctx), "Telegram long-poll bridge process state.");

  // The event records the score of the installation itself, before the
  // gateway's outcome is counted.
  events::Event e;
  e.runId = "health";
  e.type = "health.checked";
  e.agentId = "health-score-worker";
  e.message = "Health check completed by bridge.";
  e.payload["score"] = card.report.Score;
  e.payload["route_key"] = kRouteKey;

  // Without a route no seventh check is added, so the missing route costs 20 once, not twice.
  if (routed && s.newAPIEnabled()) {
    auto summary = s.invokeRouteModel(s.stopping, kRouteKey, "Summarize health risk in one short sentence.");
    if (summary) {
      e.payload["ai_status"] = *summary;
      card.add("health_ai_route", true, "Health AI route call succeeded.");
    } else {
      e.payload["ai_status_error"] = summary.error().message();
      card.add("health_ai_route", false, "Health AI route call failed.");
    }
  } else if (routed) {
    card.add("health_ai_route", false, "Health AI route is configured but new-api env is missing.");
  }

  // Recording is best effort: the report stands without it.
  if (ctx.eventStore) (void)ctx.eventStore->Append(std::move(e));

  card.report.Tier = "fast_diagnostic";
  card.report.Time = base::formatRFC3339(base::Timestamp::fromUnixNanos(platform::nowUnixNanos()));
  // A member of a local is not moved implicitly on return, so the explicit move avoids copying the
  // checks.
  return std::move(card.report);
}

// The order of the writer calls fixes the order of the keys in the document.
std::string encodeHealthReport(const healthReport& report) {
  base::JsonWriter w(base::JsonWriter::Style::kIndented);
  w.beginObject();
  w.key("checks");
  w.beginArray();
  for (const healthCheck& c : report.Checks) {
    w.beginObject();
    w.field("name", c.Name);
    w.field("ok", c.OK);
    w.field("note", c.Note);
    w.endObject();
  }
  w.endArray();
  w.field("score", report.Score);
  w.field("tier", report.Tier);
  w.field("time", report.Time);
  w.endObject();
  return w.take();
}

Response handleHealthCheck(const bridgeServer& s, const Request&) {
  Response w;
  writeJSONDocument(w, 200, encodeHealthReport(computeHealthReport(s)));
  return w;
}

}  // namespace plr::bridge
