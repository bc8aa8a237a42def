// The session's line parser. A line that begins with "/" is a slash command:
// shell-like words, single-letter aliases and a "did you mean" suggestion for
// unknown names. Any other line is plain text, which becomes a new run unless
// it is exactly help, exit or quit. The parser has no state: the words it
// accepts come with each call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/vocabulary.h"

namespace plr::tui {

struct Command {
  std::string name;
  std::vector<std::string> args;  // case kept, never holds an empty word
};

// Turns one input line into a command. Errors: "empty command",
// "empty slash command", "unterminated quote", "unknown slash command /%s"
// with or without ". Did you mean /%s?".
base::Result<Command> Parse(std::string_view line, const Vocabulary& vocabulary);

// Splits the text after the slash into words. Only space and tab separate
// words; single or double quotes group, a backslash escapes the next
// character inside quotes only, and touching pieces form one word.
base::Result<std::vector<std::string>> splitArgs(std::string_view text);

// The alias a lowered command word is ("ls" for "runs", "resume" for
// "mcp resume", "q" for "quit"); nullptr for any other word.
const Alias* findAlias(std::string_view lowered, const Vocabulary& vocabulary);

// The session's own words, which it answers itself: help, exit, quit.
const std::vector<std::string>& ownWords();

// The words the session accepts besides the shortcut words: its own and
// the vocabulary's commands ("tui" is never one of them).
bool knownCommand(std::string_view name, const Vocabulary& vocabulary);

// The module shortcut words (project, workflow, ..., fs, ssh).
bool isMCPShortcut(std::string_view name, const Vocabulary& vocabulary);

// Every word the session takes as a command after its aliases are applied:
// its own words, the commands and the shortcut words.
std::vector<std::string_view> sessionWords(const Vocabulary& vocabulary);
// The words a typo is corrected to, in the order that decides ties: help,
// the vocabulary's suggestions, exit.
std::vector<std::string_view> suggestionWords(const Vocabulary& vocabulary);

// The closest suggestion word within an edit distance of 2, the earliest on
// a tie; empty when none is that close.
std::string suggestCommand(std::string_view name, const Vocabulary& vocabulary);

// Levenshtein distance over code points; an invalid UTF-8 byte counts as
// one U+FFFD.
int editDistance(std::string_view a, std::string_view b);

}  // namespace plr::tui
