// Windows: the console's encoding and whether a standard handle is a console.
#include "platform/win_util.h"

#include "platform/console.h"

namespace plr::platform {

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
bool stderrIsTerminal() { return isConsole(STD_ERROR_HANDLE); }

}  // namespace plr::platform
