#include "cli/run_commands.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "approvals/service.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/display.h"
#include "cli/mcp_gate.h"
#include "runs/service.h"
#include "sentinel/rules.h"
#include "worker/worker.h"

namespace plr::cli {

using base::fail;

namespace {

bool isTerminal(const std::string& type) { return type == "run.completed" || type == "run.failed"; }

}  // namespace

namespace {

void appendEventLine(std::string& line, const events::Event& e, bool onTerminal) {
  line += base::formatRFC3339(e.createdAt);
  line += '\t';
  appendStored(line, e.runId, onTerminal);
  line += '\t';
  appendStored(line, e.type, onTerminal);
  line += '\t';
  appendStored(line, e.moduleId.empty() ? "-" : e.moduleId, onTerminal);
  if (!e.message.empty()) {
    line += '\t';
    appendStored(line, e.message, onTerminal);
  }
  line += '\n';
}

}  // namespace

void printEvent(std::ostream& out, const events::Event& e) {
  std::string line;
  appendEventLine(line, e, showsOnTerminal(out));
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
    std::optional<events::Event> first, last;
    auto st = ctx.eventStore->Scan(id, false, [&](events::Event&& e) {
      if (!first) {
        first = std::move(e);
      } else {
        last = std::move(e);
      }
    });
    if (!st) return st;
    std::string status = "unknown", task;
    if (first) {
      task = first->message;
      status = last ? last->type : first->type;
    }
    const bool onTerminal = showsOnTerminal(out);
    std::string line;
    appendStored(line, id, onTerminal);
    line += '\t';
    appendStored(line, status, onTerminal);
    line += '\t';
    appendStored(line, task, onTerminal);
    out << line << '\n';
  }
  return {};
}

base::Status cmdEvents(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.size() != 1) return fail("usage: plr events <run_id>");
  // Printed only once the whole log has read cleanly.
  std::string text;
  const bool onTerminal = showsOnTerminal(out);
  auto st = ctx.eventStore->Scan(args[0], false, [&](events::Event&& e) { appendEventLine(text, e, onTerminal); });
  if (!st) return st;
  out << text;
  return {};
}

base::Status cmdWatch(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.size() != 1) return fail("usage: plr watch <run_id>");
  size_t printed = 0;
  const bool onTerminal = showsOnTerminal(out);
  while (true) {
    std::string text;
    size_t count = 0;
    std::string lastType;
    auto st = ctx.eventStore->Scan(args[0], false, [&](events::Event&& e) {
      if (count++ >= printed) appendEventLine(text, e, onTerminal);
      lastType = std::move(e.type);
    });
    if (!st) return st;
    // A log shortened by hand is followed on from where it now ends.
    out << text;
    out.flush();
    if (count > 0 && isTerminal(lastType)) return {};
    printed = count;
    // The pause ends early when the work is cancelled (an interrupted
    // session command), and the watch with it.
    const mcp::Context pause = mcp::Context::withTimeout(ctx.work, std::chrono::milliseconds(1000));
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    pause.wait(lock, never, [] { return false; });
    pause.cancel();
    if (auto err = ctx.work.err()) return fail(std::move(*err));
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
