/*
 * Chooses between escaped and raw text by a terminal flag, which callers pass in, except that
 * shownError works out its own for standard error.
 */
#include "cli/display.h"

#include <iostream>

#include "base/display.h"
#include "platform/console.h"

namespace plr::cli {

bool showsOnTerminal(const std::ostream& out) {
  // Asked once, on the first call; later calls reuse the answer.
  static const bool stdoutIsTerminal = platform::stdoutIsTerminal();
  // Compared by address, so a string stream yields false even when std::cout is a terminal.
  return &out == &std::cout && stdoutIsTerminal;
}

void appendStored(std::string& line, std::string_view stored, bool onTerminal) {
  if (onTerminal) {
    line += base::escapeControls(stored);
  } else {
    line += stored;
  }
}

std::string shownField(std::string_view text, bool onTerminal) {
  return onTerminal ? base::escapeControls(text) : std::string(text);
}

std::string shownLines(std::string_view text, bool onTerminal) {
  return onTerminal ? base::escapeControlsKeepingLines(text) : std::string(text);
}

std::string shownError(std::string_view message) {
  static const bool stderrIsTerminal = platform::stderrIsTerminal();
  return shownLines(message, stderrIsTerminal);
}

}  // namespace plr::cli
