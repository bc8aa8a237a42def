// Windows: a foreground child on our console, started directly (never
// through cmd.exe), with our standard handles and our environment plus the
// extra entries.
#include "platform/win_util.h"

#include "base/quote.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::platform {

using base::fail;

base::Result<int> runInConsole(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  const std::string program = startPath(argv[0]);
  if (program.empty()) return base::failf("exec: {}: {}", base::quote(argv[0]), kNotFoundInPath);
  ProcessSpec proc;
  proc.path = program;
  proc.args.assign(argv.begin() + 1, argv.end());
  proc.env = mergeEnviron(currentEnviron(), extraEnv);
  auto st = runAttached(proc);
  if (!st) return fail(st.error().wrap("fork/exec " + program));
  if (st->signal != 0) return fail(st->describe());
  // Windows exit codes are unsigned; the caller sees the same bits.
  return st->code;
}

// The console's text encoding is chosen by code pages, not the environment:
// this program switches its console to UTF-8 while it runs, and the shells
// it starts set their own encodings.
std::vector<std::string> utf8ConsoleEnv() { return {}; }

namespace {

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdinIsTerminal() { return isConsole(STD_INPUT_HANDLE); }
bool stdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }

}  // namespace plr::platform
