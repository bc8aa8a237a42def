// POSIX: the locale entries for UTF-8 text and whether a standard stream is
// a terminal.
#include "platform/console.h"

#include <unistd.h>

#include <string_view>

#include "base/env.h"
#include "base/strings.h"

namespace plr::platform {

namespace {

bool isUtf8Locale(std::string_view value) {
  const std::string lower = base::toLowerAscii(value);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::vector<std::string> utf8ConsoleEnv() {
  const std::string all = base::envValue("LC_ALL");
  if (!all.empty()) return isUtf8Locale(all) ? std::vector<std::string>{} : std::vector<std::string>{"LC_ALL=C.UTF-8"};
  const std::string ctype = base::envValue("LC_CTYPE");
  if (!ctype.empty()) {
    return isUtf8Locale(ctype) ? std::vector<std::string>{} : std::vector<std::string>{"LC_CTYPE=C.UTF-8"};
  }
  const std::string lang = base::envValue("LANG");
  if (lang.empty()) return {"LANG=C.UTF-8"};
  return isUtf8Locale(lang) ? std::vector<std::string>{} : std::vector<std::string>{"LC_CTYPE=C.UTF-8"};
}

}  // namespace plr::platform
