// "plr telegram": the Telegram module run on its own as a long-poll service,
// started in the background, tracked by a PID file and stopped on request.
// Its PID file sits beside the module process records under the host home;
// its output is appended to a log file there.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cli/context.h"

namespace plr::cli {

base::Status cmdTelegram(const appContext& ctx, const Args& args, std::ostream& out);
base::Status cmdTelegramStart(const appContext& ctx, std::ostream& out);
// Never fails and never changes a file.
base::Status cmdTelegramStatus(const appContext& ctx, std::ostream& out);
// Never fails.
base::Status cmdTelegramStop(const appContext& ctx, std::ostream& out);

std::string telegramRunDir(const appContext& ctx);
std::string telegramPIDPath(const appContext& ctx);
std::string telegramLogPath(const appContext& ctx);

// The entries added after this program's environment when the service
// starts: the module environment, the fixed service settings, and the bot
// database under the host home unless the user has chosen one.
std::vector<std::string> telegramServiceEnv(const appContext& ctx);

struct PIDLookup {
  int64_t pid = 0;
  bool present = false;
};
// The id at the start of the trimmed file content; absent when the file
// cannot be read, does not begin with a number, or holds one below 1.
PIDLookup readPID(const std::string& path);

// Whether a process with this id exists (the runtime manager asks the same
// question of the same platform layer). Ids below 1 never do.
bool processAlive(int64_t pid);

// Whether the process recorded in the PID file at pidPath is alive and is
// still the service that was started: process ids are reused, and a process
// that started after the file was written cannot be the one it names.
bool telegramServiceAlive(int64_t pid, const std::string& pidPath);

}  // namespace plr::cli
