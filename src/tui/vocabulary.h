// The command words of the session, handed in by the program that runs it
// (which keeps them in its command table). The session adds its own words
// to them: help, exit and quit, with the aliases h, ? and q.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plr::tui {

// A short word typed after the slash for a longer one ("ls" for "runs").
struct Alias {
  std::string word;  // in lower case
  std::string name;
  // Put in front of the arguments when not empty: "/resume" is "/mcp resume".
  std::string firstArg;
};

// One group of the help screen: its heading and its entry lines, each with
// its two leading blanks.
struct HelpGroup {
  std::string heading;
  std::vector<std::string> entries;
};

// The help screen of one command, shown when its word is typed alone.
struct CommandHelp {
  std::string heading;
  // Dimmed lines before the entries.
  std::vector<std::string> intro;
  // Entry lines, each with its two leading blanks; the command's forms they
  // leave out follow them.
  std::vector<std::string> entries;
  // Dimmed lines after them; an empty one is a blank line.
  std::vector<std::string> notes;
};

struct Vocabulary {
  // Words the session runs through its executor.
  std::vector<std::string> commands;
  // Module shortcut words: run like commands, and typed alone they show the
  // shortcut help screen instead.
  std::vector<std::string> shortcuts;
  std::vector<Alias> aliases;
  // The words a typo is corrected to, in the order that decides ties; the
  // session puts help in front of them and exit after them.
  std::vector<std::string> suggestions;
  std::vector<HelpGroup> help;
  // By command word.
  std::map<std::string, CommandHelp, std::less<>> commandHelp;
};

}  // namespace plr::tui
