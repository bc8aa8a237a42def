/*
 * Puts a running module call on the standard error and asks the person the module's questions.
 * Progress, log lines and question text go out through one mutex and one flag, which records that
 * a progress line is still on the screen so that the next write erases it. A question enters at
 * ask, which takes the address path or the form path. Both read through readAnswer, where an empty
 * result means the person gave up and becomes a default-built answer, which stands for cancel.
 */
#include "cli/call_view.h"

#include <cstdio>
#include <mutex>

#include "base/display.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/console.h"
#include "platform/open_url.h"

namespace plr::cli {

namespace {

// The standard error is one terminal, whoever writes to it: the live line
// is cleared before anything else is shown.
std::mutex termMu;
// True while the last thing written is a progress line with no line feed. It belongs to the
// process, not to one CallView, and is read and changed only with termMu held.
bool liveLine = false;

// The caller holds termMu. Erasure and text go out in one fwrite, and the flag is dropped here, so
// a caller that leaves a live line must set it again afterwards.
void writeLocked(std::string_view text) {
  std::string out;
  // The carriage return goes to the first column and the escape sequence erases to the end of the
  // row, so a shorter text leaves no tail of the old one.
  if (liveLine) out = "\r\x1b[K";
  liveLine = false;
  out += text;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Takes termMu, which is not recursive: code that already holds it must call writeLocked instead.
void say(std::string_view text) {
  std::lock_guard lock(termMu);
  writeLocked(text);
}

// std::to_string would print 3 as 3.000000; the JSON form is meant for reading counts such as
// 3/10.
std::string number(double v) {
  std::string out;
  base::appendJsonNumber(out, v);
  return out;
}

std::string shown(std::string_view text) { return base::escapeControls(text); }

// Reads one answer; empty when the person gave the question up (Ctrl-C,
// the input's end) or the question was withdrawn.
std::optional<std::string> readAnswer(const base::Context& ctx, std::string_view prompt, bool hidden) {
  // The live line goes first; the prompt is shown once the terminal reads
  // key by key.
  say("");
  // Waits without termMu, so progress and log lines can still be written by other threads while
  // the person types.
  auto line = platform::readTypedLine(ctx, prompt, hidden);
  if (!line || line->end != platform::TypedLine::End::kLine) {
    if (!line) say("\n" + line.error().message() + "\n");
    return std::nullopt;
  }
  return std::move(line->text);
}

std::string typeHint(const mcp::QuestionField& f) {
  switch (f.type) {
    case mcp::QuestionField::Type::kString:
      return "text";
    case mcp::QuestionField::Type::kNumber:
      return "number";
    case mcp::QuestionField::Type::kInteger:
      return "whole number";
    case mcp::QuestionField::Type::kBoolean:
      return "yes/no";
    case mcp::QuestionField::Type::kChoice:
      return "choose";
  }
  return "";
}

// Booleans use the same yes/no words as typeHint, and strings appear without JSON quotes; other
// values are shown as compact JSON.
std::string defaultShown(const mcp::QuestionField& f) {
  if (!f.defaultValue) return "";
  if (f.defaultValue->is_bool()) return f.defaultValue->get_bool() ? "yes" : "no";
  if (f.defaultValue->is_string()) return shown(f.defaultValue->get_string());
  return shown(base::encodeCompact(*f.defaultValue));
}

}  // namespace

// Carries no line feed, since writeLocked can erase only the row the cursor is on. Without a
// total, progress 3 of module "files" reads "files: 3".
std::string progressLine(std::string_view module, const mcp::ProgressNotification& n) {
  std::string line = module.empty() ? std::string("module") : shown(module);
  line += ": " + number(n.progress);
  if (n.total) line += "/" + number(*n.total);
  if (!n.message.empty()) line += " " + shown(n.message);
  return line;
}

// The match is exact and case-sensitive, so an unknown level such as "Warning" shows only when
// verbose.
bool shownLogLevel(std::string_view level) {
  for (std::string_view l : {"warning", "error", "critical", "alert", "emergency"}) {
    if (level == l) return true;
  }
  return false;
}

CallView::CallView(std::string module, bool verbose)
    : module_(std::move(module)), verbose_(verbose), terminal_(platform::stderrIsTerminal()) {}

void CallView::progress(const mcp::ProgressNotification& n) {
  if (!terminal_) return;
  std::lock_guard lock(termMu);
  writeLocked(progressLine(module_, n));
  // Set under the same lock as the write; otherwise another thread's text could slip in between
  // and be erased as if it were the live line.
  liveLine = true;
}

void CallView::log(const mcp::LogNotification& n) {
  if (!terminal_ || (!verbose_ && !shownLogLevel(n.level))) return;
  std::string line = (module_.empty() ? std::string("module") : shown(module_)) + " [" + shown(n.level) + "] ";
  if (!n.logger.empty()) line += shown(n.logger) + ": ";
  say(line + shown(n.data) + "\n");
}

// Does nothing when no live line is left, so calling it again is harmless.
void CallView::finish() {
  std::lock_guard lock(termMu);
  if (liveLine) writeLocked("");
}

mcp::Answer CallView::ask(const mcp::Question& question, const base::Context& ctx) {
  say("\n" + (module_.empty() ? std::string("A module") : "Module " + shown(module_)) + " asks: " +
      shown(question.message) + "\n");
  mcp::Answer answer = question.mode == mcp::Question::Mode::kURL ? askURL(question, ctx) : askForm(question, ctx);
  say(std::string("(") + std::string(mcp::actionName(answer.action)) + ")\n");
  return answer;
}

// Opening needs an explicit y or yes: an empty line declines, whereas in askForm it means go on.
mcp::Answer CallView::askURL(const mcp::Question& question, const base::Context& ctx) {
  // The host on a line of its own: an address may be long enough to hide
  // where it leads.
  say("  address: " + shown(question.url) + "\n  host:    " + shown(mcp::urlHost(question.url)) + "\n");
  auto reply = readAnswer(ctx, "Open it in your browser? [y]es, [n]o, Ctrl-C cancels: ", false);
  if (!reply) return mcp::Answer{};
  const std::string r = base::toLowerAscii(base::trimSpace(*reply));
  if (r != "y" && r != "yes") return mcp::Answer{mcp::Answer::Action::kDecline, {}};
  // A failed launch does not change the answer, since the person agreed and can still open the
  // address shown above by hand.
  if (auto opened = platform::openURL(question.url); !opened) {
    say("could not open a browser (" + shown(opened.error().message()) + "); open the address yourself\n");
  }
  return mcp::Answer{mcp::Answer::Action::kAccept, {}};
}

// Gathers the fields in order. Giving up at any one returns a fresh answer, so values typed before
// it are dropped, not sent in part.
mcp::Answer CallView::askForm(const mcp::Question& question, const base::Context& ctx) {
  auto start = readAnswer(ctx, "Answer? [Y]es, [n]o, Ctrl-C cancels: ", false);
  if (!start) return mcp::Answer{};
  const std::string s = base::toLowerAscii(base::trimSpace(*start));
  if (s == "n" || s == "no") return mcp::Answer{mcp::Answer::Action::kDecline, {}};
  mcp::Answer answer{mcp::Answer::Action::kAccept, {}};
  for (const mcp::QuestionField& f : question.fields) {
    std::string head;
    if (!f.description.empty()) head += "  " + shown(f.description) + "\n";
    for (size_t i = 0; i < f.choices.size(); ++i) {
      // Titles are looked up by the choice's index, so choiceTitles needs at least as many entries
      // as choices. Numbers start at 1, and the raw value follows only when it differs from its
      // title.
      head += "    " + std::to_string(i + 1) + ") " + shown(f.choiceTitles[i]);
      if (f.choiceTitles[i] != f.choices[i]) head += " (" + shown(f.choices[i]) + ")";
      head += "\n";
    }
    say(head);
    std::string prompt = "  " + shown(f.title) + " (" + typeHint(f);
    if (f.defaultValue) prompt += ", default " + defaultShown(f);
    if (f.required) prompt += ", required";
    prompt += "): ";
    while (true) {
      auto typed = readAnswer(ctx, prompt, f.secret);
      if (!typed) return mcp::Answer{};
      auto value = mcp::fieldValue(f, *typed);
      // A value that does not fit is explained and the same field asked again, without limit;
      // giving up is the other way out.
      if (!value) {
        say("    " + value.error().message() + "\n");
        continue;
      }
      // The outer result says the text was acceptable, the inner optional whether it gave a value.
      // With none, the field's name is left out of the content altogether.
      if (*value) answer.content[f.name] = std::move(**value);
      break;
    }
  }
  return answer;
}

}  // namespace plr::cli
