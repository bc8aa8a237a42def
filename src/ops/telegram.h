// The Telegram module run on its own as a long-poll service: started in the
// background, tracked by a PID file beside the module process records under
// the host home, its output appended to a log file there, stopped on
// request. The command line and the bridge render these values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "ops/context.h"

namespace plr::ops {

std::string telegramRunDir(const appContext& ctx);
std::string telegramPIDPath(const appContext& ctx);
std::string telegramLogPath(const appContext& ctx);

// The entries added after this program's environment (less the withheld
// variables, platform::childEnviron) when the service starts: the module
// environment, the fixed service settings, and the bot database under the
// host home unless the user has chosen one.
std::vector<std::string> telegramServiceEnv(const appContext& ctx);

struct PIDLookup {
  int64_t pid = 0;
  bool present = false;
};
// The id at the start of the trimmed file content; absent when the file
// cannot be read, does not begin with a number, or holds one below 1.
PIDLookup readPID(const std::string& path);

// Whether the process recorded in the PID file at pidPath is alive and is
// still the service that was started: process ids are reused, and a process
// that started after the file was written cannot be the one it names.
bool telegramServiceAlive(int64_t pid, const std::string& pidPath);

// What the PID file says: no file (present false), a live service, or a
// stale id.
struct TelegramState {
  PIDLookup record;
  bool running = false;
};
// Never fails and never changes a file.
TelegramState telegramState(const appContext& ctx);

struct TelegramStart {
  int64_t pid = 0;
  // The service was running already; pid is the one that runs it.
  bool alreadyRunning = false;
  std::string logPath;
};
base::Result<TelegramStart> startTelegram(const appContext& ctx);

// Ends the recorded service if it is still the one that was started and
// removes its PID file; what the file named (present false when there was
// none). Never fails.
PIDLookup stopTelegram(const appContext& ctx);

// The service's own lines, as the command prints them and the bridge logs
// them.
std::string telegramStartLine(const TelegramStart& started);
std::string telegramStopLine(const PIDLookup& stopped);

}  // namespace plr::ops
