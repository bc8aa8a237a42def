// Stored text (task texts, event types and messages, run ids read from the
// disk) as the commands print it: visibly escaped when it goes to a
// terminal, so a log can never move the cursor or change the terminal's
// state; byte for byte when it goes to a pipe or a file.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace plr::cli {

// Whether out is the process's standard output and that is a terminal.
bool showsOnTerminal(const std::ostream& out);

// Appends stored to line, escaped when onTerminal is set.
void appendStored(std::string& line, std::string_view stored, bool onTerminal);

// Text a module supplied (names, descriptions, a call's output) is shown the
// same way: one field, escaped whole on a terminal...
std::string shownField(std::string_view text, bool onTerminal);
// ...and text of several lines, escaped on a terminal with its line feeds
// kept.
std::string shownLines(std::string_view text, bool onTerminal);

// An error message as main writes it to standard error: escaped, line feeds
// kept, when standard error is a terminal.
std::string shownError(std::string_view message);

}  // namespace plr::cli
