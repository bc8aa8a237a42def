#include "cli/run_commands.h"

#include <chrono>
#include <thread>

#include "approvals/service.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/mcp_gate.h"
#include "runs/service.h"
#include "sentinel/rules.h"
#include "worker/worker.h"

namespace plr::cli {

using base::fail;

namespace {

bool isTerminal(const std::string& type) { return type == "run.completed" || type == "run.failed"; }

}  // namespace

void printEvent(std::ostream& out, const events::Event& e) {
  std::string line = base::formatRFC3339(e.createdAt);
  line += '\t';
  line += e.runId;
  line += '\t';
  line += e.type;
  line += '\t';
  line += e.moduleId.empty() ? "-" : e.moduleId;
  if (!e.message.empty()) {
    line += '\t';
    line += e.message;
  }
  line += '\n';
  out << line;
}

base::Status cmdRun(const appContext& ctx, const Args& args, std::ostream& out) {
  const std::string task = base::trimmed(base::joinStrings(args, " "));
  if (task.empty()) return fail("usage: plr run <task>");
  auto id = runs::NewService(ctx.eventStore, ctx.modelPolicy).Create(task, "cli");
  if (!id) return fail(id.error());
  out << *id << "\ncreated: use `plr watch " << *id << "` to follow progress\n";
  return {};
}

base::Status cmdRuns(const appContext& ctx, const Args&, std::ostream& out) {
  auto ids = ctx.eventStore->RunIDs();
  if (!ids) return fail(ids.error());
  for (const std::string& id : *ids) {
    auto list = ctx.eventStore->List(id);
    if (!list.ok()) return fail(*list.error);
    std::string status = "unknown", task;
    if (!list.events.empty()) {
      status = list.events.back().type;
      task = list.events.front().message;
    }
    out << id << '\t' << status << '\t' << task << '\n';
  }
  return {};
}

base::Status cmdEvents(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.size() != 1) return fail("usage: plr events <run_id>");
  auto list = ctx.eventStore->List(args[0]);
  if (!list.ok()) return fail(*list.error);
  for (const events::Event& e : list.events) printEvent(out, e);
  return {};
}

base::Status cmdWatch(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.size() != 1) return fail("usage: plr watch <run_id>");
  size_t printed = 0;
  while (true) {
    auto list = ctx.eventStore->List(args[0]);
    if (!list.ok()) return fail(*list.error);
    // A log shortened by hand is followed again from where it now ends.
    if (list.events.size() < printed) printed = list.events.size();
    for (size_t i = printed; i < list.events.size(); ++i) printEvent(out, list.events[i]);
    out.flush();
    if (!list.events.empty() && isTerminal(list.events.back().type)) return {};
    printed = list.events.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

base::Status cmdWorker(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.size() != 2 || args[0] != "once") return fail("usage: plr worker once <run_id>");
  auto w = worker::New(ctx.eventStore, ctx.modelPolicy, approvals::NewService(ctx.eventStore));
  if (auto st = w.Once(args[1]); !st) return st;
  out << "worker.once " << args[1] << '\n';
  return {};
}

base::Status cmdApprove(const appContext& ctx, const Args& args, std::ostream& out) {
  static constexpr const char* kUsage = "usage: plr approve <approval_id> [--resume]";
  if (args.empty() || args.size() > 2) return fail(kUsage);
  if (auto st = approvals::NewService(ctx.eventStore).Approve(args[0]); !st) return st;
  out << "approved " << args[0] << '\n';
  if (args.size() == 1) return {};
  if (args[1] != "--resume") return fail(kUsage);
  auto lines = resumeMCPApproval(ctx, args[0]);
  if (!lines) return fail(lines.error());
  for (const std::string& line : *lines) out << line << '\n';
  return {};
}

base::Status cmdModels(const appContext& ctx, const Args&, std::ostream& out) {
  out << models::Encode(*ctx.modelPolicy);
  return {};
}

base::Status cmdSentinel(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.empty()) return fail("usage: plr sentinel once");
  if (args[0] != "once") return base::failf("unknown sentinel command {}", base::quote(args[0]));
  auto cfg = sentinel::Load(ctx.sentinelPath);
  if (!cfg) return fail(cfg.error());
  events::Event e{.runId = "sentinel", .type = "sentinel.tick", .agentId = "deterministic-sentinel"};
  e.payload["rules"] = static_cast<int64_t>(cfg->Rules.size());
  e.payload["interval_seconds"] = cfg->IntervalSeconds;
  e.payload["note"] = "Use sentinel/sentinel for native metric evaluation.";
  if (auto r = ctx.eventStore->Append(std::move(e)); !r) return fail(r.error());
  out << "sentinel.tick\n";
  return {};
}

}  // namespace plr::cli
