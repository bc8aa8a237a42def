#include "ops/telegram.h"

#include <optional>

#include "base/env.h"
#include "base/strings.h"
#include "mcpregistry/registry.h"
#include "mcpruntime/runtime.h"
#include "ops/tool_calls.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::ops {

using base::fail;

namespace {

// How much later than its PID file's last write a process may appear to have
// started and still count as the service: the file is written just after the
// start, and the system keeps start times coarsely.
constexpr int64_t kStartSlackNanos = 2'000'000'000;

}  // namespace

std::string telegramRunDir(const appContext& ctx) { return platform::joinPath({ctx.hostHome, "run"}); }

std::string telegramPIDPath(const appContext& ctx) {
  return platform::joinPath({telegramRunDir(ctx), "telegram-autopoll.pid"});
}

std::string telegramLogPath(const appContext& ctx) {
  return platform::joinPath({ctx.hostHome, "logs", "telegram-autopoll.log"});
}

std::vector<std::string> telegramServiceEnv(const appContext& ctx) {
  std::vector<std::string> env = moduleEnv(ctx);
  for (const char* setting :
       {"SOLVANE_MCP_TELEGRAM_AUTOPOLL=1", "SOLVANE_MCP_TELEGRAM_AUTOPOLL_ONLY=1",
        "SOLVANE_MCP_TELEGRAM_AUTOPOLL_SEC=10", "SOLVANE_MCP_TELEGRAM_SMART_REPLY=1",
        "SOLVANE_MCP_TELEGRAM_AGENT_LOOP=1", "SOLVANE_MCP_TELEGRAM_AGENT_WAIT_SEC=120",
        "SOLVANE_MCP_TELEGRAM_CONTEXT_TURNS=12", "SOLVANE_MCP_TELEGRAM_AGENT_MODULES=project,briefing,journal"}) {
    env.emplace_back(setting);
  }
  // A database the user has chosen is inherited unchanged.
  if (base::envValue("SOLVANE_MCP_TELEGRAM_BOT_DB").empty()) {
    env.push_back("SOLVANE_MCP_TELEGRAM_BOT_DB=" + platform::joinPath({ctx.hostHome, "telegram-bot.db"}));
  }
  return env;
}

PIDLookup readPID(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return {};
  const std::optional<int64_t> n = base::leadingInteger(*text);
  if (!n || *n < 1) return {};
  return {*n, true};
}

bool telegramServiceAlive(int64_t pid, const std::string& pidPath) {
  if (!mcpruntime::processAlive(pid)) return false;
  auto started = platform::processStartTime(static_cast<int>(pid));
  auto written = platform::modTimeNanos(pidPath);
  // Without both times the liveness answer is all there is.
  if (!started || !written) return true;
  return *started <= *written + kStartSlackNanos;
}

TelegramState telegramState(const appContext& ctx) {
  const std::string pidPath = telegramPIDPath(ctx);
  const PIDLookup rec = readPID(pidPath);
  return {.record = rec, .running = rec.present && telegramServiceAlive(rec.pid, pidPath)};
}

base::Result<TelegramStart> startTelegram(const appContext& ctx) {
  auto found = mcpregistry::Find(ctx.home, "telegram-bot");
  if (!found) return fail(found.error());
  if (!found->found) return fail("telegram-bot MCP not installed");

  const std::string logPath = telegramLogPath(ctx);
  if (const TelegramState state = telegramState(ctx); state.running) {
    return TelegramStart{.pid = state.record.pid, .alreadyRunning = true, .logPath = logPath};
  }
  constexpr std::string_view kStep = "start telegram autopoll";
  if (auto st = platform::mkdirAll(telegramRunDir(ctx), platform::kPrivateDirMode).context(kStep); !st) {
    return fail(st.error());
  }
  if (auto st = platform::mkdirAll(platform::dirName(logPath), platform::kPrivateDirMode).context(kStep); !st) {
    return fail(st.error());
  }
  auto log = platform::openAppendFile(logPath, platform::kPrivateFileMode).context(kStep);
  if (!log) return fail(log.error());

  // The module's own start arguments and environment belong to its
  // interface starts; the service runs with its settings alone.
  platform::ProcessSpec proc;
  proc.path = platform::startPath(found->module.binaryPath);
  if (proc.path.empty()) {
    return base::failf("start telegram autopoll: {}: {}", found->module.binaryPath, platform::kNotFoundInPath);
  }
  if (auto st = platform::checkOwnFile("module executable", proc.path); !st) return fail(st.error());
  proc.env = platform::childEnviron(telegramServiceEnv(ctx));
  auto pid = platform::startDetached(proc, &*log);
  if (!pid) return fail(base::wrapf(pid.error(), "start telegram autopoll"));
  auto written = platform::replaceFile(telegramPIDPath(ctx), std::to_string(*pid) + "\n", platform::kPrivateFileMode)
                     .context(kStep);
  if (!written) {
    // A service nobody can find again could never be stopped.
    (void)platform::terminateProcess(*pid);
    return fail(written.error());
  }
  return TelegramStart{.pid = *pid, .logPath = logPath};
}

PIDLookup stopTelegram(const appContext& ctx) {
  const std::string pidPath = telegramPIDPath(ctx);
  const PIDLookup rec = readPID(pidPath);
  if (!rec.present) return rec;
  // A stale id may by now name an unrelated program, which must survive.
  if (telegramServiceAlive(rec.pid, pidPath)) (void)platform::terminateProcess(static_cast<int>(rec.pid));
  if (platform::statKind(pidPath) != platform::FileKind::kDirectory) (void)platform::removeAll(pidPath);
  return rec;
}

std::string telegramStartLine(const TelegramStart& started) {
  if (started.alreadyRunning) return "telegram autopoll already running pid=" + std::to_string(started.pid);
  return "telegram autopoll started pid=" + std::to_string(started.pid) + " log=" + started.logPath;
}

std::string telegramStopLine(const PIDLookup& stopped) {
  if (!stopped.present) return "telegram autopoll stopped";
  return "telegram autopoll stopped pid=" + std::to_string(stopped.pid);
}

}  // namespace plr::ops
