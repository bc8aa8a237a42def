/*
 * Turns a typed line into a Command. Parse() sends plain text straight to "run"; a slash line goes
 * through splitArgs(), then findAlias(), then the check against the known and shortcut words. Only
 * a name that fails that check reaches suggestCommand(), which compares it by editDistance() with
 * each suggestion word. The word lists come from the caller's Vocabulary, joined with a few fixed
 * words held here.
 */
#include "tui/parser.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "base/unicode_case.h"

namespace plr::tui {

namespace {

// The session's own aliases; the program's come with its vocabulary.
const std::vector<Alias>& ownAliases() {
  static const std::vector<Alias> aliases = {{"h", "help", ""}, {"?", "help", ""}, {"q", "quit", ""}};
  return aliases;
}

bool contains(const std::vector<std::string>& words, std::string_view name) {
  return std::find(words.begin(), words.end(), name) != words.end();
}
bool isBlank(char32_t r) { return r == ' ' || r == '\t'; }

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::decodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

int min3(int a, int b, int c) { return std::min({a, b, c}); }

}  // namespace

base::Result<Command> Parse(std::string_view line, const Vocabulary& vocabulary) {
  std::string_view text = base::trimSpace(line);
  // Editors and some consoles put a byte-order mark in front of the first
  // line. Only the mark goes; what follows it is left as typed.
  text = base::withoutBOM(text);
  if (text.empty()) return base::fail("empty command");

  if (text.front() != '/') {
    // The match is exact and minds case: "Help" or "help me" becomes a run whose single argument
    // is the whole text.
    if (text == "help" || text == "exit" || text == "quit") return Command{std::string(text), {}};
    return Command{"run", {std::string(text)}};
  }

  auto words = splitArgs(text.substr(1));
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return base::fail("empty slash command");

  // Only the command word is lowered, so "/RUNS" and "/runs" name the same command while the
  // arguments stay as typed.
  const std::string lowered = base::toLowerUnicode(words->front());
  const Alias* alias = findAlias(lowered, vocabulary);
  std::string name = alias != nullptr ? alias->name : lowered;
  if (!knownCommand(name, vocabulary) && !isMCPShortcut(name, vocabulary)) {
    const std::string suggestion = suggestCommand(name, vocabulary);
    if (!suggestion.empty()) return base::failf("unknown slash command /{}. Did you mean /{}?", name, suggestion);
    return base::failf("unknown slash command /{}", name);
  }

  Command cmd{std::move(name), {}};
  // "/resume" is the short form of "/mcp resume".
  if (alias != nullptr && !alias->firstArg.empty()) cmd.args.push_back(alias->firstArg);
  // The first word already became the name, so copying starts at the second. Typed arguments
  // follow the one the alias brings.
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  return cmd;
}

base::Result<std::vector<std::string>> splitArgs(std::string_view text) {
  text = base::trimSpace(text);
  std::vector<std::string> words;
  std::string word;
  // Zero outside quotes, otherwise the character that opened the quote. Only that same character
  // closes it, so a double quote inside single quotes is plain text.
  char32_t quote = 0;
  bool escaped = false;
  while (!text.empty()) {
    const base::DecodedRune d = base::decodeRune(text);
    // The bytes as typed, so that text which is not valid UTF-8 is kept
    // rather than replaced.
    const std::string_view bytes = text.substr(0, static_cast<size_t>(d.size));
    text.remove_prefix(bytes.size());
    if (escaped) {
      word += bytes;
      escaped = false;
    } else if (quote == 0) {
      if (isBlank(d.rune)) {
        // A blank ends a word only if something was gathered, so runs of blanks and a lone ''
        // yield no empty word. The exchange leaves word empty for the next one.
        if (!word.empty()) words.push_back(std::exchange(word, {}));
      } else if (d.rune == '\'' || d.rune == '"') {
        quote = d.rune;
      } else {
        word += bytes;
      }
    } else if (d.rune == '\\') {
      escaped = true;
    } else if (d.rune == quote) {
      quote = 0;
    } else {
      word += bytes;
    }
  }
  // A backslash at the very end of a quoted piece also lands here, since the quote is still open.
  if (quote != 0) return base::fail("unterminated quote");
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

const Alias* findAlias(std::string_view lowered, const Vocabulary& vocabulary) {
  // The session's aliases are searched first, so a vocabulary cannot give h, ? or q another
  // meaning. The pointer returned may lead into the caller's vocabulary and must not outlive it.
  for (const std::vector<Alias>* aliases : {&ownAliases(), &vocabulary.aliases}) {
    for (const Alias& alias : *aliases) {
      if (alias.word == lowered) return &alias;
    }
  }
  return nullptr;
}

const std::vector<std::string>& ownWords() {
  static const std::vector<std::string> words = {"help", "exit", "quit"};
  return words;
}

bool knownCommand(std::string_view name, const Vocabulary& vocabulary) {
  return contains(ownWords(), name) || contains(vocabulary.commands, name);
}

bool isMCPShortcut(std::string_view name, const Vocabulary& vocabulary) {
  return contains(vocabulary.shortcuts, name);
}

// The views point into the vocabulary's strings, so the result is valid only while the vocabulary
// stays unchanged.
std::vector<std::string_view> sessionWords(const Vocabulary& vocabulary) {
  std::vector<std::string_view> words;
  for (const std::vector<std::string>* list : {&ownWords(), &vocabulary.commands, &vocabulary.shortcuts}) {
    words.insert(words.end(), list->begin(), list->end());
  }
  return words;
}

std::vector<std::string_view> suggestionWords(const Vocabulary& vocabulary) {
  // "quit" is never offered: it is no likely target of a typo worth
  // correcting to.
  std::vector<std::string_view> words = {"help"};
  words.insert(words.end(), vocabulary.suggestions.begin(), vocabulary.suggestions.end());
  words.emplace_back("exit");
  return words;
}

std::string suggestCommand(std::string_view name, const Vocabulary& vocabulary) {
  int best = 99;
  std::string_view choice;
  for (std::string_view candidate : suggestionWords(vocabulary)) {
    const int d = editDistance(name, candidate);
    // Strictly less, so the earlier word wins a tie. The start value of 99 lies above the cut-off
    // of 2, so with no close word the result is empty.
    if (d < best) {
      best = d;
      choice = candidate;
    }
  }
  if (best > 2) return {};
  return std::string(choice);
}

int editDistance(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  const std::vector<char32_t> ra = codePoints(a);
  const std::vector<char32_t> rb = codePoints(b);
  // Two rows of the distance table are enough, as each row depends only on the one before it.
  // prev[j] is the distance from the part of a handled so far to the first j code points of b.
  std::vector<int> prev(rb.size() + 1);
  std::vector<int> cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= rb.size(); ++j) {
      const int cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      // The cheapest of inserting, deleting and replacing or matching. For "ab" and "ba" the rows
      // are 0 1 2, then 1 1 1, then 2 1 2, which gives 2: a swap of neighbours costs two edits.
      cur[j] = min3(cur[j - 1] + 1, prev[j] + 1, prev[j - 1] + cost);
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With an empty a the loop never ran, and the first
  // row already holds the length of b.
  return prev[rb.size()];
}

}  // namespace plr::tui
