#include "cli/telegram_commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/mcp_gate.h"
#include "mcpregistry/registry.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::cli {

using base::fail;

namespace {

constexpr unsigned kDirMode = 0755;
constexpr unsigned kFileMode = 0644;

// How much later than its PID file's last write a process may appear to have
// started and still count as the service: the file is written just after the
// start, and the system keeps start times coarsely.
constexpr int64_t kStartSlackNanos = 2'000'000'000;

std::optional<int64_t> fileWriteTimeNanos(const std::string& path) {
  auto t = platform::modTimeNanos(path);
  if (!t) return std::nullopt;
  return *t;
}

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
  const std::string content = base::trimmed(*text);
  const char* begin = content.c_str();
  const char* digits = begin + ((*begin == '+' || *begin == '-') ? 1 : 0);
  if (*digits < '0' || *digits > '9') return {};
  errno = 0;
  const long long n = std::strtoll(begin, nullptr, 10);
  if (errno == ERANGE || n < 1) return {};
  return {static_cast<int64_t>(n), true};
}

bool processAlive(int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return false;
  return platform::processRunning(static_cast<int>(pid));
}

bool telegramServiceAlive(int64_t pid, const std::string& pidPath) {
  if (!processAlive(pid)) return false;
  auto started = platform::processStartTime(static_cast<int>(pid));
  auto written = fileWriteTimeNanos(pidPath);
  // Without both times the liveness answer is all there is.
  if (!started || !written) return true;
  return *started <= *written + kStartSlackNanos;
}

base::Status cmdTelegramStart(const appContext& ctx, std::ostream& out) {
  auto found = mcpregistry::Find(ctx.home, "telegram-bot");
  if (!found) return fail(found.error());
  if (!found->found) return fail("telegram-bot MCP not installed");

  const std::string pidPath = telegramPIDPath(ctx);
  if (const PIDLookup rec = readPID(pidPath); rec.present && telegramServiceAlive(rec.pid, pidPath)) {
    out << "telegram autopoll already running pid=" << rec.pid << '\n';
    return {};
  }

  const std::string logPath = telegramLogPath(ctx);
  if (auto st = platform::mkdirAll(telegramRunDir(ctx), kDirMode); !st) return st;
  if (auto st = platform::mkdirAll(platform::dirName(logPath), kDirMode); !st) return st;
  auto log = platform::openAppendFile(logPath, kFileMode);
  if (!log) return fail(log.error());

  // The module's own start arguments and environment belong to its
  // interface starts; the service runs with its settings alone.
  platform::ProcessSpec proc;
  proc.path = found->module.binaryPath;
  proc.env = platform::mergeEnviron(platform::currentEnviron(), telegramServiceEnv(ctx));
  auto pid = platform::startDetached(proc, &*log);
  if (!pid) return fail(base::wrapf(pid.error(), "start telegram autopoll"));
  if (auto st = platform::replaceFile(pidPath, std::to_string(*pid) + "\n", kFileMode); !st) {
    // A service nobody can find again could never be stopped.
    (void)platform::terminateProcess(*pid);
    return st;
  }
  out << "telegram autopoll started pid=" << *pid << " log=" << logPath << '\n';
  return {};
}

base::Status cmdTelegramStatus(const appContext& ctx, std::ostream& out) {
  const std::string pidPath = telegramPIDPath(ctx);
  const PIDLookup rec = readPID(pidPath);
  if (!rec.present) {
    out << "telegram autopoll stopped\n";
  } else if (telegramServiceAlive(rec.pid, pidPath)) {
    out << "telegram autopoll running pid=" << rec.pid << " log=" << telegramLogPath(ctx) << '\n';
  } else {
    out << "telegram autopoll stale pid=" << rec.pid << '\n';
  }
  return {};
}

base::Status cmdTelegramStop(const appContext& ctx, std::ostream& out) {
  const std::string pidPath = telegramPIDPath(ctx);
  const PIDLookup rec = readPID(pidPath);
  if (!rec.present) {
    out << "telegram autopoll stopped\n";
    return {};
  }
  // A stale id may by now name an unrelated program, which must survive.
  if (telegramServiceAlive(rec.pid, pidPath)) (void)platform::terminateProcess(static_cast<int>(rec.pid));
  if (platform::statKind(pidPath) != platform::FileKind::kDirectory) (void)platform::removeAll(pidPath);
  out << "telegram autopoll stopped pid=" << rec.pid << '\n';
  return {};
}

base::Status cmdTelegram(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.empty()) return fail("usage: plr telegram start | status | stop");
  const std::string& sub = args[0];
  if (sub == "start") return cmdTelegramStart(ctx, out);
  if (sub == "status") return cmdTelegramStatus(ctx, out);
  if (sub == "stop") return cmdTelegramStop(ctx, out);
  return base::failf("unknown telegram command {}", base::quote(sub));
}

}  // namespace plr::cli
