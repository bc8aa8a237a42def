#include "tui/parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/strings.h"
#include "base/unicode_case.h"

namespace plr::tui {

namespace {

constexpr std::array<std::string_view, 24> kCoreCommands = {
    "run",    "runs",     "events",   "watch", "worker", "approve", "version", "update", "shell", "doctor", "bootstrap",
    "models", "sentinel", "telegram", "mcp",   "apps",   "subcli",  "keybox",  "bridge", "help",  "exit",   "quit",
    // Deciding approvals; not typo targets, so the suggestions stay as they were.
    "approvals", "deny",
};

constexpr std::array<std::string_view, 12> kShortcutWords = {
    "project", "workflow", "miniapp", "fs", "pty", "browser", "device", "wiki", "library", "trace", "harness", "ssh",
};

// The order decides ties. "quit" and "bridge" are accepted but never offered:
// neither is a likely target of a typo worth correcting to.
constexpr std::array<std::string_view, 32> kSuggestionCandidates = {
    "help",    "run",      "runs",      "events",  "watch",    "worker",  "version",  "update",
    "shell",   "doctor",   "bootstrap", "approve", "mcp",      "apps",    "subcli",   "keybox",
    "project", "workflow", "miniapp",   "fs",      "pty",      "browser", "device",   "wiki",
    "library", "trace",    "harness",   "ssh",     "telegram", "models",  "sentinel", "exit",
};

struct Alias {
  std::string_view word;
  std::string_view name;
};

constexpr std::array<Alias, 9> kAliases = {{
    {"r", "run"},
    {"w", "watch"},
    {"h", "help"},
    {"?", "help"},
    {"q", "quit"},
    {"a", "approve"},
    {"e", "events"},
    {"ls", "runs"},
    {"resume", "mcp"},
}};

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view name) {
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

base::Result<Command> Parse(std::string_view line) {
  std::string_view text = base::trimSpace(line);
  // Editors and some consoles put a byte-order mark in front of the first
  // line. Only the mark goes; what follows it is left as typed.
  text = base::withoutBOM(text);
  if (text.empty()) return base::fail("empty command");

  if (text.front() != '/') {
    if (text == "help" || text == "exit" || text == "quit") return Command{std::string(text), {}};
    return Command{"run", {std::string(text)}};
  }

  auto words = splitArgs(text.substr(1));
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return base::fail("empty slash command");

  const std::string lowered = base::toLowerUnicode(words->front());
  std::string name = normalizeName(lowered);
  if (!knownCommand(name) && !isMCPShortcut(name)) {
    const std::string suggestion = suggestCommand(name);
    if (!suggestion.empty()) return base::failf("unknown slash command /{}. Did you mean /{}?", name, suggestion);
    return base::failf("unknown slash command /{}", name);
  }

  Command cmd{std::move(name), {}};
  // /resume is the short form of "mcp resume".
  if (lowered == "resume") cmd.args.emplace_back("resume");
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  return cmd;
}

base::Result<std::vector<std::string>> splitArgs(std::string_view text) {
  text = base::trimSpace(text);
  std::vector<std::string> words;
  std::string word;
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
  if (quote != 0) return base::fail("unterminated quote");
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string normalizeName(std::string_view lowered) {
  for (const Alias& alias : kAliases) {
    if (alias.word == lowered) return std::string(alias.name);
  }
  return std::string(lowered);
}

bool knownCommand(std::string_view name) { return contains(kCoreCommands, name); }

bool isMCPShortcut(std::string_view name) { return contains(kShortcutWords, name); }

std::vector<std::string_view> sessionWords() {
  std::vector<std::string_view> words(kCoreCommands.begin(), kCoreCommands.end());
  words.insert(words.end(), kShortcutWords.begin(), kShortcutWords.end());
  return words;
}

std::vector<std::string_view> suggestionWords() {
  return {kSuggestionCandidates.begin(), kSuggestionCandidates.end()};
}

std::string suggestCommand(std::string_view name) {
  int best = 99;
  std::string_view choice;
  for (std::string_view candidate : kSuggestionCandidates) {
    const int d = editDistance(name, candidate);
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
  std::vector<int> prev(rb.size() + 1);
  std::vector<int> cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= rb.size(); ++j) {
      const int cost = ra[i - 1] == rb[j - 1] ? 0 : 1;
      cur[j] = min3(cur[j - 1] + 1, prev[j] + 1, prev[j - 1] + cost);
    }
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

}  // namespace plr::tui
