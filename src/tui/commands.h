// What the session knows of the commands it runs, beyond the parser: each
// command form as the usage text shows it, in slash form ("/mcp list",
// "/worker once <run_id>", "/pty tools | call <tool> [json] | open | status"),
// and where the current names of runs, approvals and modules come from.
// The program derives the forms from its one command table; the session
// builds its help additions, sub-command suggestions and completions on
// them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/vocabulary.h"

namespace plr::tui {

struct Catalogue {
  std::vector<std::string> forms;
  // Current names; each may be empty (nothing to offer then).
  std::function<std::vector<std::string>()> runIds;
  std::function<std::vector<std::string>()> approvalIds;
  std::function<std::vector<std::string>()> moduleNames;
};

// One word position of a command form.
struct FormWord {
  enum class Kind { kLiteral, kChoice, kPlaceholder };
  Kind kind;
  // The literal words (one for kLiteral, several for kChoice), or the
  // placeholder's name without its brackets ("run_id", "module").
  std::vector<std::string> words;
};

// A form split into its command word and the word positions after it. A
// form with alternatives ("tools | call <tool> [json] | open") gives one
// form per alternative; positions end at "..." or at an option that takes a
// value of its own.
struct Form {
  std::string command;
  std::vector<FormWord> words;
};
std::vector<Form> splitForms(const std::vector<std::string>& forms);

// The words that can start a slash command: every command of the forms,
// and help, exit and quit, sorted.
std::vector<std::string> commandWords(const std::vector<Form>& forms);

// What Tab offers for the text before the cursor: the byte offset where the
// word being completed starts, and the candidates, sorted and unique, that
// begin with what is typed of it. Only slash commands complete: the
// command word, sub-command words and options, run ids, approval ids and
// module names where the form expects them. A command word is read through
// the vocabulary's aliases.
struct Completion {
  size_t start = 0;
  std::vector<std::string> candidates;
};
Completion complete(const Vocabulary& vocabulary, const Catalogue& catalogue, const std::vector<Form>& forms,
                    std::string_view beforeCursor);

// The closest sub-command word of command within an edit distance of 2
// (the first form's word on a tie), when word is not itself one; empty
// otherwise. "/mcp lsit" gives "list".
std::string suggestSubcommand(const std::vector<Form>& forms, std::string_view command, std::string_view word);

// The forms of the catalogue that the fixed help screen text does not show
// already: a form counts as shown when the screen has its command word
// alone ("/update [--source dir]", "/project /workflow") or followed by its
// first sub-command word ("/mcp status", "/telegram start|status|stop").
std::vector<std::string> formsNotShown(const std::vector<std::string>& forms, const std::vector<std::string>& screen,
                                       std::optional<std::string_view> onlyCommand = std::nullopt);

// The command part of the help screen's lines ("/deny <id> [reason]") for
// the commands that have no form in forms, so that what help shows can be
// completed too.
std::vector<std::string> screenForms(const std::vector<std::string>& screen, const std::vector<std::string>& forms);

}  // namespace plr::tui
