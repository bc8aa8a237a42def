/*
 * Parses the one-line command forms into word positions and answers questions about them: what can
 * follow the text at the cursor, which sub-command a mistyped word was near, and which forms a
 * help screen leaves out. splitForms comes first, since complete, suggestSubcommand and
 * commandWords work on its result; formsNotShown and screenForms compare the raw lines instead.
 * Nothing is kept between calls, and names of runs, approvals and modules are fetched from the
 * catalogue's functions each time they are needed.
 */
#include "tui/commands.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "base/unicode_case.h"
#include "tui/parser.h"

namespace plr::tui {

namespace {

// Splits at blanks and tabs; runs of them give no empty words. The results are views into text, so
// text must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// True for a plain sub-command word such as "list". Placeholders, options in brackets,
// alternatives, "..." and other commands are not literal, and neither is the empty word that
// stands for the end of a line.
bool isLiteral(std::string_view w) {
  return !w.empty() && w.find_first_of("<>[]|.") == std::string_view::npos && w.front() != '/';
}

// One word of a form as FormWord; nullopt where the positions end.
std::optional<FormWord> formWord(std::string_view w) {
  if (w == "...") return std::nullopt;
  const bool optional = w.starts_with("[");
  if (optional) {
    // "[--source <release_dir>]" spans two words: the option's value would
    // shift every position after it, so the positions end there.
    if (!w.ends_with("]")) return std::nullopt;
    // With the brackets gone, "[--apply]" goes on as "--apply" and ends up a literal, while
    // "[<name>]" would go on as "<name>" and become a placeholder.
    w = w.substr(1, w.size() - 2);
    // "[module]" is an optional placeholder, "[--yes]" an optional word.
    if (!w.starts_with("-") && !w.starts_with("<")) return FormWord{FormWord::Kind::kPlaceholder, {std::string(w)}};
  }
  if (w.starts_with("<") && w.ends_with(">")) {
    std::string_view inner = w.substr(1, w.size() - 2);
    if (inner.find('|') != std::string_view::npos) {
      FormWord choice{FormWord::Kind::kChoice, {}};
      for (const std::string& part : base::splitString(inner, '|')) choice.words.push_back(part);
      return choice;
    }
    return FormWord{FormWord::Kind::kPlaceholder, {std::string(inner)}};
  }
  // "--listen=127.0.0.1:7810" offers the option's name with its "=".
  if (const size_t eq = w.find('='); eq != std::string_view::npos) w = w.substr(0, eq + 1);
  return FormWord{FormWord::Kind::kLiteral, {std::string(w)}};
}

// A placeholder takes whatever was typed, because its value is not checked against the current
// names. Choices and literals must match exactly, including case.
bool matches(const FormWord& fw, std::string_view typed) {
  switch (fw.kind) {
    case FormWord::Kind::kPlaceholder:
      return true;
    case FormWord::Kind::kChoice:
    case FormWord::Kind::kLiteral:
      return std::find(fw.words.begin(), fw.words.end(), typed) != fw.words.end();
  }
  return false;
}

// Maps a placeholder's name to the catalogue function that lists its values. Names without a
// source, such as "tool" or "json", give nothing.
std::vector<std::string> placeholderNames(const Catalogue& c, const std::string& name) {
  const std::function<std::vector<std::string>()>* source = nullptr;
  if (name == "run_id") {
    source = &c.runIds;
  } else if (name == "approval_id" || name == "id") {
    source = &c.approvalIds;
  } else if (name == "module" || name == "app") {
    source = &c.moduleNames;
  }
  // Calling an empty std::function throws, so an unset source is treated like an unknown name.
  if (source == nullptr || !*source) return {};
  return (*source)();
}

// The words of a help line's command part: the line without its leading
// blanks, up to the first run of two blanks that starts its description.
std::vector<std::string_view> helpLineWords(std::string_view line) {
  // Trimming has to come first: help lines are indented by two blanks, which would otherwise be
  // taken for the gap before the description.
  line = base::trimSpace(line);
  if (const size_t gap = line.find("  "); gap != std::string_view::npos) line = line.substr(0, gap);
  return words(line);
}

}  // namespace

std::vector<Form> splitForms(const std::vector<std::string>& forms) {
  std::vector<Form> out;
  for (const std::string& line : forms) {
    std::vector<std::string_view> ws = words(line);
    // Only lines that begin with a slash command are forms; the rest are dropped.
    if (ws.empty() || !ws[0].starts_with("/")) continue;
    const std::string command(ws[0].substr(1));
    Form form{command, {}};
    bool ended = false;
    for (size_t i = 1; i < ws.size(); ++i) {
      // Only a "|" standing alone separates alternatives; the one inside "<tools|call>" is part of
      // its word. Each alternative starts again with the same command, so "/pty tools | call
      // <tool>" gives "pty tools" and "pty call <tool>".
      if (ws[i] == "|") {
        out.push_back(std::move(form));
        form = Form{command, {}};
        ended = false;
        continue;
      }
      // After the positions end, words are skipped rather than the loop left, since a later "|"
      // may open another alternative, as in "/fs walk <tools|call> ... | actions <tools|call>
      // ...".
      if (ended) continue;
      std::optional<FormWord> fw = formWord(ws[i]);
      if (!fw) {
        ended = true;
        continue;
      }
      form.words.push_back(std::move(*fw));
    }
    // A form whose positions end at once, like "/update [--source <release_dir>] [--apply]", is
    // still added without words, so its command can be completed.
    out.push_back(std::move(form));
  }
  return out;
}

std::vector<std::string> commandWords(const std::vector<Form>& forms) {
  std::set<std::string> all(ownWords().begin(), ownWords().end());
  for (const Form& f : forms) all.insert(f.command);
  return {all.begin(), all.end()};
}

Completion complete(const Vocabulary& vocabulary, const Catalogue& catalogue, const std::vector<Form>& forms,
                    std::string_view beforeCursor) {
  Completion result;
  size_t slash = 0;
  while (slash < beforeCursor.size() && (beforeCursor[slash] == ' ' || beforeCursor[slash] == '\t')) ++slash;
  if (slash >= beforeCursor.size() || beforeCursor[slash] != '/') return result;
  // Quoted words are left alone: what a quote holds is the person's text.
  const std::string_view rest = beforeCursor.substr(slash + 1);
  if (rest.find_first_of("'\"") != std::string_view::npos) return result;

  std::vector<std::string_view> typed = words(rest);
  std::string_view partial;
  // Without a blank at the end, the last word is still being typed: "/mcp s" gives typed {"mcp"},
  // partial "s" and start 5. After a blank, partial is empty and the next position is offered
  // whole.
  if (!rest.empty() && rest.back() != ' ' && rest.back() != '\t') {
    partial = typed.back();
    typed.pop_back();
  }
  result.start = beforeCursor.size() - partial.size();

  std::set<std::string> found;
  if (typed.empty()) {
    for (const std::string& w : commandWords(forms)) found.insert(w);
  } else {
    const Alias* alias = findAlias(base::toLowerUnicode(typed[0]), vocabulary);
    const std::string command = alias != nullptr ? alias->name : base::toLowerUnicode(typed[0]);
    std::vector<std::string_view> after(typed.begin() + 1, typed.end());
    // An alias may stand for a command plus its first word. With "resume" meaning "mcp resume",
    // "/resume " must be matched as if "resume" had been typed after "mcp", so that the approval
    // id comes next.
    if (alias != nullptr && !alias->firstArg.empty()) after.insert(after.begin(), alias->firstArg);
    for (const Form& f : forms) {
      // The form needs a position at the cursor, one beyond the words already typed; this also
      // keeps the index after.size() below in range.
      if (f.command != command || f.words.size() <= after.size()) continue;
      bool ok = true;
      for (size_t i = 0; i < after.size() && ok; ++i) ok = matches(f.words[i], after[i]);
      if (!ok) continue;
      const FormWord& next = f.words[after.size()];
      if (next.kind == FormWord::Kind::kPlaceholder) {
        for (std::string& name : placeholderNames(catalogue, next.words[0])) found.insert(std::move(name));
      } else {
        found.insert(next.words.begin(), next.words.end());
      }
    }
  }
  // The set has sorted the candidates and removed duplicates from forms that share a word. They
  // must begin with partial exactly, because the line editor inserts only what follows the typed
  // part.
  for (const std::string& candidate : found) {
    if (candidate.starts_with(partial)) result.candidates.push_back(candidate);
  }
  return result;
}

std::string suggestSubcommand(const std::vector<Form>& forms, std::string_view command, std::string_view word) {
  std::vector<std::string> literals;
  for (const Form& f : forms) {
    if (f.command != command || f.words.empty() || f.words[0].kind == FormWord::Kind::kPlaceholder) continue;
    for (const std::string& w : f.words[0].words) {
      // An exact match ends the search, as there is nothing to correct. The test comes before
      // lowercasing, so "LIST" is still answered with "list".
      if (w == word) return "";
      if (std::find(literals.begin(), literals.end(), w) == literals.end()) literals.push_back(w);
    }
  }
  const std::string lowered = base::toLowerUnicode(word);
  std::string best;
  int bestDistance = 99;
  for (const std::string& w : literals) {
    const int d = editDistance(lowered, w);
    // The strict comparison keeps the earlier word on a tie. With no literals at all, 99 stays and
    // the result is empty.
    if (d < bestDistance) {
      bestDistance = d;
      best = w;
    }
  }
  return bestDistance <= 2 ? best : "";
}

std::vector<std::string> formsNotShown(const std::vector<std::string>& forms, const std::vector<std::string>& screen,
                                       std::optional<std::string_view> onlyCommand) {
  // Holds "mcp status" for a sub-command the screen names, or just "mcp" where the command stands
  // alone and so covers all its forms.
  std::set<std::string> shown;
  for (const std::string& line : screen) {
    const std::vector<std::string_view> ws = helpLineWords(line);
    // Every word is looked at, since one line can name several commands, as "/project /pty /fs"
    // does.
    for (size_t i = 0; i < ws.size(); ++i) {
      if (!ws[i].starts_with("/")) continue;
      const std::string command(ws[i].substr(1));
      const std::string_view next = i + 1 < ws.size() ? ws[i + 1] : std::string_view();
      if (isLiteral(next)) {
        shown.insert(command + " " + std::string(next));
      } else if (next.find('|') != std::string_view::npos && !next.starts_with("<") && !next.starts_with("[")) {
        for (const std::string& sub : base::splitString(next, '|')) shown.insert(command + " " + sub);
      } else {
        shown.insert(command);
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& form : forms) {
    const std::vector<std::string_view> ws = words(form);
    if (ws.empty() || !ws[0].starts_with("/")) continue;
    const std::string command(ws[0].substr(1));
    if (onlyCommand && command != *onlyCommand) continue;
    if (shown.contains(command)) continue;
    if (ws.size() > 1 && isLiteral(ws[1]) && shown.contains(command + " " + std::string(ws[1]))) continue;
    out.push_back(form);
  }
  return out;
}

std::vector<std::string> screenForms(const std::vector<std::string>& screen, const std::vector<std::string>& forms) {
  // These keys keep their slash, unlike the command names elsewhere, because they are compared
  // with ws[0] as it stands. Lines of the screen are not added, so two help lines for one missing
  // command give two forms.
  std::set<std::string> known;
  for (const std::string& form : forms) {
    const std::vector<std::string_view> ws = words(form);
    if (!ws.empty()) known.emplace(ws[0]);
  }
  std::vector<std::string> out;
  for (const std::string& line : screen) {
    const std::vector<std::string_view> ws = helpLineWords(line);
    if (ws.empty() || !ws[0].starts_with("/") || known.contains(std::string(ws[0]))) continue;
    // "/project /workflow ..." names commands; it is no form of one.
    if (ws.size() > 1 && ws[1].starts_with("/")) continue;
    std::string form(ws[0]);
    // The words are joined by single blanks without the description, so the result can go through
    // splitForms like a catalogue form.
    for (size_t i = 1; i < ws.size(); ++i) form.append(" ").append(ws[i]);
    out.push_back(std::move(form));
  }
  return out;
}

}  // namespace plr::tui
