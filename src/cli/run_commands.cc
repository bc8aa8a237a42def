#include "cli/run_commands.h"

#include <chrono>

#include "approvals/service.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/display.h"
#include "cli/mcp_commands.h"
#include "events/summaries.h"
#include "ops/tool_calls.h"
#include "runs/service.h"
#include "sentinel/rules.h"
#include "worker/worker.h"

namespace plr::cli {

using base::fail;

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

base::Status cmdRun(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  const std::string task = base::trimmed(base::joinStrings(args, " "));
  if (task.empty()) return fail("usage: plr run <task>");
  auto id = runs::NewService(ctx.eventStore, ctx.modelPolicy).Create(task, "cli");
  if (!id) return fail(id.error());
  out << *id << "\ncreated: use `plr watch " << *id << "` to follow progress\n";
  return {};
}

base::Status cmdRuns(const ops::appContext& ctx, const ops::Args&, std::ostream& out) {
  const bool onTerminal = showsOnTerminal(out);
  // Lines appear as each log is read; only the summary of one run is held.
  return events::visitRunSummaries(*ctx.eventStore, [&](const events::RunSummary& run) {
    std::string line;
    appendStored(line, run.runId, onTerminal);
    line += '\t';
    appendStored(line, run.status, onTerminal);
    line += '\t';
    appendStored(line, run.message, onTerminal);
    out << line << '\n';
  });
}

namespace {

// Prints the events as they are read: the first line appears at once and
// the text waiting for the terminal stays small.
class EventPrinter {
 public:
  explicit EventPrinter(std::ostream& out) : out_(out), onTerminal_(showsOnTerminal(out)) {}
  ~EventPrinter() { flush(); }
  void print(const events::Event& e) {
    appendEventLine(text_, e, onTerminal_);
    if (!printedAny_ || text_.size() >= kFlushBytes) flush();
    printedAny_ = true;
  }
  void flush() {
    if (text_.empty()) return;
    out_ << text_;
    out_.flush();
    text_.clear();
  }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  std::ostream& out_;
  const bool onTerminal_;  // stored bytes are shown escaped on a terminal
  std::string text_;
  bool printedAny_ = false;
};

}  // namespace

base::Status cmdEvents(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.size() != 1) return fail("usage: plr events <run_id>");
  auto reader = ctx.eventStore->Reader(args[0]);
  if (!reader) return fail(reader.error());
  // A bad line further on still ends the command with its error, after the
  // events before it.
  EventPrinter printer(out);
  return reader->read({.withPayload = false}, [&](size_t, events::Event&& e) { printer.print(e); });
}

base::Status cmdWatch(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.size() != 1) return fail("usage: plr watch <run_id>");
  auto reader = ctx.eventStore->Reader(args[0]);
  if (!reader) return fail(reader.error());
  // Each round reads only what was appended since the last one. A log
  // shortened by hand is read again and followed on from where it now ends.
  size_t printed = 0;
  while (true) {
    EventPrinter printer(out);
    auto st = reader->read({.withPayload = false, .skipBefore = printed},
                           [&](size_t, events::Event&& e) { printer.print(e); });
    printer.flush();
    if (!st) return st;
    if (reader->count() > 0 && events::isTerminalType(reader->lastType())) return {};
    printed = reader->count();
    // The pause ends early when the work is cancelled (an interrupted
    // session command), and the watch with it.
    ctx.work.sleepUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    if (auto err = ctx.work.err()) return fail(std::move(*err));
  }
}

base::Status cmdWorker(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.size() != 2 || args[0] != "once") return fail("usage: plr worker once <run_id>");
  auto w = worker::New(ctx.eventStore, ctx.modelPolicy, approvals::NewService(ctx.eventStore));
  if (auto st = w.Once(args[1]); !st) return st;
  out << "worker.once " << args[1] << '\n';
  return {};
}

base::Status cmdApprove(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  static constexpr const char* kUsage = "usage: plr approve <approval_id> [--resume]";
  // Every word is checked before anything is recorded: a mistyped flag
  // must not leave a grant behind.
  if (args.empty() || args.size() > 2 || (args.size() == 2 && args[1] != "--resume")) return fail(kUsage);
  auto approved = ops::approveMCPCall(ctx, args[0], args.size() == 2);
  if (!approved) return fail(approved.error());
  out << "approved " << args[0] << '\n';
  if (approved->resumeError) return fail(*approved->resumeError);
  printToolLines(ctx, approved->lines, approved->isError, out);
  return {};
}

base::Status cmdModels(const ops::appContext& ctx, const ops::Args&, std::ostream& out) {
  out << models::Encode(*ctx.modelPolicy);
  return {};
}

base::Status cmdSentinel(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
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
