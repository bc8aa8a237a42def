#include "cli/display.h"

#include <iostream>

#include "base/display.h"
#include "platform/console.h"

namespace plr::cli {

bool showsOnTerminal(const std::ostream& out) {
  static const bool stdoutIsTerminal = platform::stdoutIsTerminal();
  return &out == &std::cout && stdoutIsTerminal;
}

void appendStored(std::string& line, std::string_view stored, bool onTerminal) {
  if (onTerminal) {
    line += base::escapeControls(stored);
  } else {
    line += stored;
  }
}

}  // namespace plr::cli
