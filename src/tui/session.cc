#include "tui/session.h"

#include <cctype>
#include <istream>
#include <ostream>

#include "base/env.h"
#include "base/strings.h"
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

base::Status TUI::Run() {
  printHeader();
  std::string line;
  while (true) {
    printPrompt();
    auto read = readLine(in_, line);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == ReadResult::kEnd) return {};

    const std::string_view text = base::trimSpace(line);
    if (text.empty()) continue;

    auto parsed = Parse(text);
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
      printOK();
    } else {
      printError(status.error());
    }
  }
  out_ << dim("bye") << '\n';
  out_.flush();
  return {};
}

bool TUI::printFamilyHelp(const std::string& name) {
  if (name == "mcp") {
    printMCPHelp();
  } else if (name == "apps") {
    printAppsHelp();
  } else if (name == "subcli") {
    printSubCLIHelp();
  } else if (name == "keybox") {
    printKeyboxHelp();
  } else if (isMCPShortcut(name)) {
    printMCPShortcutHelp(name);
  } else if (name == "telegram") {
    printTelegramHelp();
  } else {
    return false;
  }
  return true;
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
  struct Group {
    std::string_view heading;
    std::vector<std::string_view> entries;
  };
  static const Group kGroups[] = {
      {"Core",
       {
           "  /run <task>                 create a run",
           "  /runs                       list recent runs",
           "  /events <run_id>            show run events",
           "  /watch <run_id>             follow a run",
           "  /version                    show commercial build version",
           "  /update [--source dir]      update current platform binary",
           "  /shell                      open PowerShell UTF-8 shell",
           "  /doctor                     check local CLI runtime",
           "  /bootstrap [--yes]          prepare platform dependencies",
           "  /approve <id> [--resume]    approve, optionally resume MCP call",
           "  /approvals                  approvals waiting for a decision",
           "  /approvals show <id>        the held call in full",
           "  /approvals rules            standing approval rules",
           "  /deny <id> [reason]         deny an approval",
       }},
      {"MCP",
       {
           "  /mcp manifest               capability contract",
           "  /mcp status [module]        lifecycle status",
           "  /mcp tools <module>         list tools",
           "  /mcp call <module> <tool> [json]",
           "  /mcp resume <approval_id>",
           "  /mcp open <module>          only when UI is registered",
       }},
      {"Apps",
       {
           "  /apps list                  CLI-addressable apps",
           "  /apps manifest              app doctrine and contracts",
           "  /apps tools <app>",
           "  /apps call <app> <tool> [json]",
       }},
      {"SubCLI",
       {
           "  /subcli profiles",
           "  /subcli spawn <profile> <task>",
           "  /subcli result <job_id> [wait_sec]",
           "  /subcli mcp <list|status|open|tools|call> ...",
       }},
      {"Secrets",
       {
           "  /keybox tools                inspect secret/key tools",
           "  /keybox call <tool> [json]   write/export only after approval",
       }},
      {"MCP Shortcuts",
       {
           "  /project /workflow /miniapp /fs /pty /browser /device",
           "  /wiki /library /trace /harness /ssh",
           "  each supports: tools | call <tool> [json] | open | status",
       }},
      {"Local Services",
       {
           "  /telegram start|status|stop",
           "  /models",
           "  /sentinel once",
           "  /exit",
       }},
  };
  for (const Group& group : kGroups) {
    out_ << accent(group.heading) << '\n';
    for (std::string_view entry : group.entries) out_ << entry << '\n';
    out_ << '\n';
  }
  printFooterGuide();
}

void TUI::printMCPHelp() {
  out_ << accent("MCP commands") << '\n'
       << "  /mcp manifest\n"
       << "  /mcp status [module]\n"
       << "  /mcp tools <module>\n"
       << "  /mcp call <module> <tool> [json]\n"
       << "  /mcp resume <approval_id>\n"
       << "  /mcp open <module>\n"
       << dim("Tip: not every MCP has UI; capability-only modules use tools/call.") << '\n';
}

void TUI::printAppsHelp() {
  out_ << accent("Apps commands") << '\n'
       << "  /apps list\n"
       << "  /apps manifest\n"
       << "  /apps status [app]\n"
       << "  /apps open <app>\n"
       << "  /apps tools <app>\n"
       << "  /apps call <app> <tool> [json]\n"
       << dim("Every app is a CLI-addressable MCP capability first; UI is optional projection.") << '\n';
}

void TUI::printSubCLIHelp() {
  out_ << accent("SubCLI commands") << '\n'
       << dim("SubCLI is independent from Core CLI, but runs under the Core login/session.") << '\n'
       << "  /subcli profiles\n"
       << "  /subcli spawn <profile> <task>\n"
       << "  /subcli result <job_id> [wait_sec]\n"
       << "  /subcli mcp <list|status|open|tools|call> ...\n"
       << dim("Use SubCLI for manual MCP operation or agent-guided operation.") << '\n';
}

void TUI::printKeyboxHelp() {
  out_ << accent("Keybox commands") << '\n'
       << "  /keybox tools\n"
       << "  /keybox call <tool> [json]\n"
       << '\n'
       << dim("Secret writes and exports require human approval before execution.") << '\n';
}

void TUI::printMCPShortcutHelp(std::string_view word) {
  std::string heading(word);
  if (!heading.empty()) heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
  out_ << accent(heading + " commands") << '\n';
  if (word == "fs") {
    out_ << "  /fs walk tools\n"
         << "  /fs walk call <tool> [json]\n"
         << "  /fs actions tools\n"
         << "  /fs actions call <tool> [json]\n"
         << dim("fs-walk is read-oriented; fs-actions is mutating and approval-gated.") << '\n';
    return;
  }
  out_ << "  /" << word << " tools\n"
       << "  /" << word << " call <tool> [json]\n"
       << "  /" << word << " open\n"
       << "  /" << word << " status\n"
       << dim("Shortcut commands route to MCP tools; richer TUI panels can be added later.") << '\n';
}

void TUI::printTelegramHelp() {
  out_ << accent("Telegram commands") << '\n'
       << "  /telegram start\n"
       << "  /telegram status\n"
       << "  /telegram stop\n";
}

void TUI::printCommand(const std::string& name, const std::vector<std::string>& args) {
  std::string echo = "\u2192 /" + name;
  if (!args.empty()) echo += " " + base::joinStrings(args, " ");
  out_ << dim(echo) << '\n';
}

void TUI::printError(const base::Error& error) { out_ << warn("! " + error.message()) << '\n'; }

void TUI::printOK() { out_ << dim("\u2713 done") << '\n'; }

}  // namespace plr::tui
