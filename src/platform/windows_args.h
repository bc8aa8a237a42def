// How a Windows command line carries an argument vector. Windows hands a
// child one string; the child's C runtime splits it back into arguments by
// fixed rules. These are pure functions, built and tested on every platform,
// so the rules are checked even where no Windows process can be started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plr::platform {

// One argument written so that the C runtime's splitting gives it back
// unchanged: as it is when it has no blank, tab, line break or double quote
// and is not empty; otherwise in double quotes, with each double quote
// escaped by a backslash and the backslashes in front of a double quote
// (the closing one included) doubled. Backslashes elsewhere stay single.
std::string quoteWindowsArg(std::string_view arg);

// The command line for program and args: the program name first (in plain
// double quotes when it holds a blank or tab: the name is split by simpler
// rules that know no backslash escapes), then each argument quoted, joined
// by single blanks. A program name containing a double quote cannot be
// written and is an error, as is a NUL in any argument.
base::Result<std::string> windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Splits a command line the way the C runtime does for main's argv: the
// inverse of windowsCommandLine.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

// A batch file (.bat, .cmd) is run by cmd.exe, which reads its command line
// by its own rules: "%" expands variables even inside double quotes, and
// "&", "|", "<", ">", "^", "(", ")", "!" and line breaks can start another
// command. No quoting makes those safe, so an argument holding one is
// refused (the error names the argument) rather than passed on; the same
// goes for a double quote.
base::Status checkBatchArgs(const std::vector<std::string>& args);
bool isBatchFile(std::string_view path);

}  // namespace plr::platform
