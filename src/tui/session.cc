#include "tui/session.h"

#include <istream>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "base/display.h"
#include "base/env.h"
#include "base/strings.h"
#include "platform/interrupt.h"
#include "tui/parser.h"

namespace plr::tui {

namespace {

constexpr std::string_view kAccentOn = "\x1b[36m";
constexpr std::string_view kDimOn = "\x1b[2m";
constexpr std::string_view kWarnOn = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

enum class ReadResult { kLine, kEnd };

// Reads one line ended by a line feed (a carriage return before it is
// dropped) or by the end of the input. At most kMaxLineBytes are taken for
// one line, its line end included; the reader stops at the first byte past
// that without reading on, so a runaway input is never held in memory.
base::Result<ReadResult> readLine(std::istream& in, std::string& line) {
  line.clear();
  while (true) {
    const std::istream::int_type c = in.get();
    if (std::istream::traits_type::eq_int_type(c, std::istream::traits_type::eof())) {
      if (in.bad()) return base::fail("tui: read input: input stream failed");
      return line.empty() ? ReadResult::kEnd : ReadResult::kLine;
    }
    if (c == '\n') {
      if (line.size() + 1 > kMaxLineBytes) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return ReadResult::kLine;
    }
    if (line.size() == kMaxLineBytes) break;
    line.push_back(std::istream::traits_type::to_char_type(c));
  }
  line.clear();
  return base::failf("tui: read input: {}", base::kLineTooLong);
}

std::string wrap(bool color, std::string_view on, std::string_view s) {
  if (!color) return std::string(s);
  std::string out;
  out.reserve(on.size() + s.size() + kReset.size());
  out.append(on).append(s).append(kReset);
  return out;
}

}  // namespace

bool DefaultStyle() { return base::envValue("NO_COLOR").empty(); }

TUI New(std::istream& in, std::ostream& out, Executor exec) { return TUI(in, out, std::move(exec), DefaultStyle()); }

std::string TUI::accent(std::string_view s) const { return wrap(color_, kAccentOn, s); }
std::string TUI::dim(std::string_view s) const { return wrap(color_, kDimOn, s); }
std::string TUI::warn(std::string_view s) const { return wrap(color_, kWarnOn, s); }

void TUI::setVocabulary(Vocabulary vocabulary) {
  vocabulary_ = std::move(vocabulary);
  rebuildForms();
}

void TUI::setCatalogue(Catalogue catalogue) {
  catalogue_ = std::move(catalogue);
  rebuildForms();
}

void TUI::rebuildForms() {
  std::vector<std::string> screen;
  for (const HelpGroup& group : vocabulary_.help) {
    screen.insert(screen.end(), group.entries.begin(), group.entries.end());
  }
  std::vector<std::string> forms = catalogue_.forms;
  for (std::string& form : screenForms(screen, catalogue_.forms)) forms.push_back(std::move(form));
  forms_ = splitForms(forms);
}

bool TUI::useLineEditor(const std::string& historyPath) {
  auto history = std::make_unique<History>(historyPath);
  auto loaded = history->load();
  auto editor =
      newTerminalEditor(*history, [this](std::string_view beforeCursor) { return completeLine(beforeCursor); });
  if (!editor) return false;
  if (!loaded) {
    historyFailed_ = true;
    printError(loaded.error());
  }
  history_ = std::move(history);
  editor_ = std::move(editor);
  return true;
}

Completion TUI::completeLine(std::string_view beforeCursor) const {
  return complete(vocabulary_, catalogue_, forms_, beforeCursor);
}

std::string TUI::shown(std::string_view text) const {
  return terminalOutput_ ? base::escapeControls(text) : std::string(text);
}

base::Result<TUI::Next> TUI::nextLine(std::string& line) {
  if (editor_) return nextTypedLine(line);
  printPrompt();
  auto read = readLine(in_, line);
  if (!read) return std::unexpected(std::move(read.error()));
  return *read == ReadResult::kEnd ? Next::kEnd : Next::kLine;
}

base::Result<TUI::Next> TUI::nextTypedLine(std::string& line) {
  out_.flush();
  auto read = editor_->read(accent("plr") + dim(" > "), line);
  if (!read) return std::unexpected(std::move(read.error()));
  switch (*read) {
    case LineEditor::Outcome::kEnd:
      // The shell's prompt must not follow on the session's last line.
      out_ << '\n';
      return Next::kLeave;
    case LineEditor::Outcome::kInterrupted:
      return Next::kSkip;
    case LineEditor::Outcome::kStopped:
      return Next::kTerminated;
    case LineEditor::Outcome::kLine:
      break;
  }
  if (line.size() >= kMaxLineBytes) {
    printError(base::Error(std::string(base::kLineTooLong) + "; nothing was run"));
    return Next::kSkip;
  }
  if (const size_t at = base::findControl(line); at != std::string::npos) {
    const base::DecodedRune d = base::decodeRune(std::string_view(line).substr(at));
    size_t column = 1;
    for (std::string_view before(line.data(), at); !before.empty(); ++column) {
      before.remove_prefix(static_cast<size_t>(base::decodeRune(before).size));
    }
    printError(base::Error(fmt::format(
        "refused: the line holds the control character {} at column {}; nothing was run or stored",
        base::escapeControls(std::string_view(line).substr(at, static_cast<size_t>(d.size))), column)));
    return Next::kSkip;
  }
  if (holdsSecret_ && holdsSecret_(line)) return Next::kLine;
  auto kept = history_->add(line);
  if (kept && *kept) editor_->remember(line);
  if (!kept && !historyFailed_) {
    historyFailed_ = true;
    printError(kept.error());
  }
  return Next::kLine;
}

base::Status TUI::Run() {
  // At a terminal the session outlives every interruption it is sent, also
  // one that comes between two commands (Ctrl-C just after a command ended,
  // before the editor takes the terminal): SIGINT stops only the command
  // that runs, which watches for it itself (see Executor); SIGTERM ends the
  // session, and stops the editor if it waits for a line. Elsewhere the
  // input may be a pipe that no signal can wake, so outside commands the
  // signals keep their usual effect.
  std::optional<platform::InterruptScope> scope;
  if (editor_) {
    scope.emplace([editor = editor_.get()](int signal) {
      if (signal == platform::kSignalTerminate) editor->stop();
    });
  }
  printHeader();
  std::string line;
  while (true) {
    auto next = nextLine(line);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Next::kEnd) return {};
    if (*next == Next::kLeave) break;
    if (*next == Next::kTerminated) return base::fail(platform::interruptedError(platform::kSignalTerminate));
    if (*next == Next::kSkip) continue;

    const std::string_view text = base::trimSpace(line);
    if (text.empty()) continue;

    auto parsed = Parse(text, vocabulary_);
    if (!parsed) {
      printError(parsed.error());
      continue;
    }
    const Command& cmd = *parsed;
    if (cmd.name == "exit" || cmd.name == "quit") break;
    if (cmd.name == "help") {
      printHelp();
      continue;
    }
    if (cmd.args.empty() && printFamilyHelp(cmd.name)) continue;
    if (!exec_) continue;

    printCommand(cmd.name, cmd.args);
    out_.flush();
    const base::Status status = exec_(cmd.name, cmd.args, out_);
    if (status) {
      printOutcome(outcome_ ? outcome_() : Outcome{});
      continue;
    }
    if (const auto code = platform::interruptExitCode(status.error())) {
      if (!interactive_ || *code != 128 + platform::kSignalInterrupt) return status;
      // The terminal has shown "^C" where the command's output stood.
      if (editor_) out_ << '\n';
      printError(status.error());
      continue;
    }
    const std::string suggestion =
        cmd.args.empty() ? std::string() : suggestSubcommand(forms_, cmd.name, cmd.args[0]);
    if (suggestion.empty()) {
      printError(status.error());
    } else {
      printError(base::Error(status.error().message() + ". Did you mean /" + cmd.name + " " + suggestion + "?"));
    }
  }
  out_ << dim("bye") << '\n';
  out_.flush();
  return {};
}

bool TUI::printFamilyHelp(const std::string& name) {
  const auto it = vocabulary_.commandHelp.find(name);
  if (it == vocabulary_.commandHelp.end()) return false;
  const CommandHelp& help = it->second;
  out_ << accent(help.heading) << '\n';
  for (const std::string& line : help.intro) out_ << dim(line) << '\n';
  printEntries(help.entries, name);
  for (const std::string& line : help.notes) out_ << (line.empty() ? line : dim(line)) << '\n';
  return true;
}

std::optional<std::string> TUI::askLine(std::string_view prompt) {
  std::string line;
  if (editor_) {
    out_.flush();
    auto read = editor_->read(accent(prompt), line);
    if (!read || *read != LineEditor::Outcome::kLine) return std::nullopt;
    return line;
  }
  out_ << accent(prompt);
  out_.flush();
  auto read = readLine(in_, line);
  if (!read || *read == ReadResult::kEnd) return std::nullopt;
  return line;
}

void TUI::printPrompt() {
  // No line feed: the answer is typed on the same line, so the prompt must
  // reach the console before the read blocks.
  out_ << accent("plr") << dim(" > ");
  out_.flush();
}

void TUI::printHeader() {
  out_ << accent("Pelloran Solvane OS V3") << '\n'
       << dim("Core CLI / SubCLI / MCP local control") << '\n'
       << '\n'
       << dim("Type /help for commands. Plain text creates a run. /exit leaves.") << '\n';
  printFooterGuide();
  out_ << '\n';
}

void TUI::printFooterGuide() {
  // A printed guide only: no key is bound, a control character typed into a
  // line is part of its text.
  out_ << dim("^G Help  ^X Exit  ^R Run  ^L Runs  ^A Approve  ^M MCP  ^P Apps  ^S SubCLI  ^K Keybox  ^F FS") << '\n';
}

void TUI::printHelp() {
  std::vector<std::string> screen;
  for (const HelpGroup& group : vocabulary_.help) {
    out_ << accent(group.heading) << '\n';
    for (const std::string& entry : group.entries) {
      out_ << entry << '\n';
      screen.push_back(entry);
    }
    out_ << '\n';
  }
  // Every command the session runs is listed: the forms the groups above
  // leave out follow them.
  const std::vector<std::string> more = formsNotShown(catalogue_.forms, screen);
  if (!more.empty()) {
    out_ << accent("More commands") << '\n';
    for (const std::string& form : more) out_ << "  " << form << '\n';
    out_ << '\n';
  }
  printFooterGuide();
}

void TUI::printEntries(const std::vector<std::string>& entries, std::string_view command) {
  for (const std::string& entry : entries) out_ << entry << '\n';
  for (const std::string& form : formsNotShown(catalogue_.forms, entries, command)) out_ << "  " << form << '\n';
}

void TUI::printCommand(const std::string& name, const std::vector<std::string>& args) {
  std::string echo = "\u2192 /" + name;
  if (!args.empty()) echo += " " + base::joinStrings(args, " ");
  out_ << dim(shown(echo)) << '\n';
}

void TUI::printError(const base::Error& error) {
  // A message of several lines (a module's standard error tail) keeps them;
  // nothing else of its controls reaches a terminal.
  const std::string message =
      terminalOutput_ ? base::escapeControlsKeepingLines(error.message()) : error.message();
  out_ << warn("! " + message) << '\n';
}

void TUI::printOK() { out_ << dim("\u2713 done") << '\n'; }

void TUI::printOutcome(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::kDone:
      printOK();
      return;
    case Outcome::Kind::kToolError:
      out_ << warn("\u2717 failed: the tool reported an error") << '\n';
      return;
    case Outcome::Kind::kHeld: {
      const std::string id = shown(outcome.approvalId);
      out_ << accent("\u23f8 held for approval: /approve " + id + " --resume or /deny " + id) << '\n';
      if (interactive_ && heldDecider_) {
        const base::Status decided =
            heldDecider_(outcome.approvalId, [this](std::string_view prompt) { return askLine(prompt); }, out_);
        if (!decided) printError(decided.error());
      }
      return;
    }
  }
}

}  // namespace plr::tui
