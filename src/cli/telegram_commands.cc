/*
 * Maps the first word after "plr telegram" to starting, reporting on or stopping the service
 * through the ops functions, and prints the outcome as one line.
 */
#include "cli/telegram_commands.h"

#include "base/quote.h"
#include "ops/telegram.h"

namespace plr::cli {

using base::fail;

namespace {

base::Status start(const ops::appContext& ctx, std::ostream& out) {
  auto started = ops::startTelegram(ctx);
  // A failed start prints nothing here; its error travels back in the status.
  if (!started) return fail(started.error());
  out << ops::telegramStartLine(*started) << '\n';
  return {};
}

void status(const ops::appContext& ctx, std::ostream& out) {
  const ops::TelegramState state = ops::telegramState(ctx);
  // A record alone does not mean a live service: one that is present but not running is reported
  // as stale, with its pid and no log path.
  if (!state.record.present) {
    out << "telegram autopoll stopped\n";
  } else if (state.running) {
    out << "telegram autopoll running pid=" << state.record.pid << " log=" << ops::telegramLogPath(ctx) << '\n';
  } else {
    out << "telegram autopoll stale pid=" << state.record.pid << '\n';
  }
}

}  // namespace

base::Status cmdTelegram(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return fail("usage: plr telegram start | status | stop");
  const std::string& sub = args[0];
  if (sub == "start") return start(ctx, out);
  if (sub == "status") {
    status(ctx, out);
    return {};
  }
  if (sub == "stop") {
    // The outcome of stopping shows only in the printed line; the status returned is success.
    out << ops::telegramStopLine(ops::stopTelegram(ctx)) << '\n';
    return {};
  }
  return base::failf("unknown telegram command {}", base::quote(sub));
}

}  // namespace plr::cli
