// The terminal session as the program sets it up: its words, aliases, typo
// suggestions and help screen come from the command table.
#include "tui/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <streambuf>
#include <utility>

#include "app/commands.h"
#include "base/strings.h"
#include "platform/interrupt.h"
#include "platform/platform.h"

namespace plr::tui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Goes through the real command table, so a row added or reworded there can change the screens
// expected below. The vocabulary has to be in place before Run, since word lookup, aliases, typo
// suggestions and help screens are all built from it.
TUI programSession(std::istream& in, std::ostream& out, Executor exec, bool color) {
  TUI session(in, out, std::move(exec), color);
  session.setVocabulary(app::sessionVocabulary());
  return session;
}

// Written once per session, before the first prompt. The ^G style keys are a caret and a letter,
// two printable characters, and the block ends with an empty line that the first prompt follows.
const std::string kHeader =
    "Pelloran Solvane OS V3\n"
    "Core CLI / SubCLI / MCP local control\n"
    "\n"
    "Type /help for commands. Plain text creates a run. /exit leaves.\n"
    "^G Help  ^X Exit  ^R Run  ^L Runs  ^A Approve  ^M MCP  ^P Apps  ^S SubCLI  ^K Keybox  ^F FS\n"
    "\n";
// Ends in a blank without a line feed, and the typed line is not part of the captured output. An
// expected screen therefore has the next text directly behind the prompt, as in "plr > bye".
const std::string kPrompt = "plr > ";

// The /help screen when no catalogue is set. The key footer must stay its last line: the catalogue
// test cuts it off by its length to insert a further group before it.
const std::string kHelp =
    "Core\n"
    "  /run <task>                 create a run\n"
    "  /runs                       list recent runs\n"
    "  /events <run_id>            show run events\n"
    "  /watch <run_id>             follow a run\n"
    "  /version                    show commercial build version\n"
    "  /update [--source dir]      update current platform binary\n"
    "  /shell                      open PowerShell UTF-8 shell\n"
    "  /doctor                     check local CLI runtime\n"
    "  /bootstrap [--yes]          prepare platform dependencies\n"
    "  /approve <id> [--resume]    approve, optionally resume MCP call\n"
    "  /approvals                  approvals waiting for a decision\n"
    "  /approvals show <id>        the held call in full\n"
    "  /approvals rules            standing approval rules\n"
    "  /deny <id> [reason]         deny an approval\n"
    "\n"
    "MCP\n"
    "  /mcp manifest               capability contract\n"
    "  /mcp status [module]        lifecycle status\n"
    "  /mcp tools <module>         list tools\n"
    "  /mcp call <module> <tool> [json]\n"
    "  /mcp resume <approval_id>\n"
    "  /mcp open <module>          only when UI is registered\n"
    "\n"
    "Apps\n"
    "  /apps list                  CLI-addressable apps\n"
    "  /apps manifest              app doctrine and contracts\n"
    "  /apps tools <app>\n"
    "  /apps call <app> <tool> [json]\n"
    "\n"
    "SubCLI\n"
    "  /subcli profiles\n"
    "  /subcli spawn <profile> <task>\n"
    "  /subcli result <job_id> [wait_sec]\n"
    "  /subcli mcp <list|status|open|tools|call> ...\n"
    "\n"
    "Secrets\n"
    "  /keybox tools                inspect secret/key tools\n"
    "  /keybox call <tool> [json]   write/export only after approval\n"
    "\n"
    "MCP Shortcuts\n"
    "  /project /workflow /miniapp /fs /pty /browser /device\n"
    "  /wiki /library /trace /harness /ssh\n"
    "  each supports: tools | call <tool> [json] | open | status\n"
    "\n"
    "Local Services\n"
    "  /telegram start|status|stop\n"
    "  /models\n"
    "  /sentinel once\n"
    "  /exit\n"
    "\n"
    "^G Help  ^X Exit  ^R Run  ^L Runs  ^A Approve  ^M MCP  ^P Apps  ^S SubCLI  ^K Keybox  ^F FS\n";

// One call as the executor receives it: the command word without its slash, after aliases and
// letter case are resolved, and the arguments with their quotes removed.
struct Call {
  std::string name;
  std::vector<std::string> args;
  // Needed by ElementsAre and EXPECT_EQ. It compares the name and the arguments in order, so an
  // argument split in two or joined with its neighbour counts as a difference.
  bool operator==(const Call&) const = default;
};

// What the fake executor does for one command name: print some output, then
// succeed or fail with a message.
struct Reply {
  // Written before the error is returned, so a test can check that a failing command keeps what it
  // had already printed.
  std::string output;
  // Empty means success. A plain message cannot mark a command as interrupted, which is why the
  // interrupt test brings an executor of its own.
  std::optional<std::string> error;
};

class SessionTest : public ::testing::Test {
 protected:
  // The returned function captures this and must not outlive the fixture. A call is recorded
  // before its reply is looked up, so commands without a reply are recorded too; they print
  // nothing and succeed. The lookup uses find, which adds no empty entry to replies.
  Executor executor() {
    return [this](const std::string& name, const std::vector<std::string>& args, std::ostream& out) -> base::Status {
      calls.push_back({name, args});
      const auto it = replies.find(name);
      if (it == replies.end()) return {};
      out << it->second.output;
      if (it->second.error) return base::fail(*it->second.error);
      return {};
    };
  }

  // Runs a whole session over input and returns its result; the screen is
  // left in screen.
  base::Status run(const std::string& input, bool color = false) {
    // Every session gets fresh streams, but calls and replies carry over from an earlier run in
    // the same test. A loop that checks calls for each case has to clear them itself. The screen
    // is stored whether Run succeeds or fails.
    std::istringstream in(input);
    std::ostringstream out;
    TUI session = programSession(in, out, executor(), color);
    base::Status status = session.Run();
    screen = out.str();
    return status;
  }

  // Grows across all sessions of one test, in call order. GoogleTest builds a new fixture for each
  // test, so nothing leaks from one test to another.
  std::vector<Call> calls;
  std::map<std::string, Reply> replies;
  std::string screen;
};

// End of input is a normal end: Run succeeds, and no "bye" is written, unlike after /exit.
TEST_F(SessionTest, EndOfInputRightAfterBanner) {
  ASSERT_TRUE(run(""));
  EXPECT_EQ(screen, kHeader + kPrompt);
  EXPECT_THAT(calls, IsEmpty());
}

// The /runs behind each leaving line would show up in calls if the session read on. Slash words
// match in any letter case and ignore what follows, as "/EXIT" and "/exit now" show; the bare
// words are stricter, since "EXIT" without a slash becomes a task in the next test.
TEST_F(SessionTest, ExitAndQuitSayByeAndReadNoFurther) {
  for (const char* line : {"/exit", "exit", "quit", "/quit", "/q", "/EXIT", "/exit now", "  exit  ", "/quit\r"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(run(std::string(line) + "\n/runs\n"));
    EXPECT_EQ(screen, kHeader + kPrompt + "bye\n");
    EXPECT_THAT(calls, IsEmpty());
  }
}

// The echo shows what will run and not what was typed. "/resume appr_1" is echoed as "/mcp resume
// appr_1" because the alias puts its own first argument in front, and a plain line is echoed as
// /run with the whole text as a single argument.
TEST_F(SessionTest, CommandsAreEchoedExecutedAndConfirmed) {
  struct Case {
    std::string line;
    std::string echo;
    Call call;
  };
  // "/bridge" alone reaches the executor, whereas "/mcp" alone shows a help screen. A leading
  // UTF-8 byte order mark is dropped before the line is read as a command or a task. The mark and
  // "fix the build" are joined at run time because in one literal the "f" would be taken as a
  // further hex digit of \xBF.
  const Case cases[] = {
      {"/mcp list", "\u2192 /mcp list", {"mcp", {"list"}}},
      {"/MCP list", "\u2192 /mcp list", {"mcp", {"list"}}},
      {"/ls", "\u2192 /runs", {"runs", {}}},
      {"Deploy the site to the VPS", "\u2192 /run Deploy the site to the VPS", {"run", {"Deploy the site to the VPS"}}},
      {"EXIT", "\u2192 /run EXIT", {"run", {"EXIT"}}},
      {"help me", "\u2192 /run help me", {"run", {"help me"}}},
      {"/telegram status", "\u2192 /telegram status", {"telegram", {"status"}}},
      {"/resume", "\u2192 /mcp resume", {"mcp", {"resume"}}},
      {"/resume appr_1", "\u2192 /mcp resume appr_1", {"mcp", {"resume", "appr_1"}}},
      {"/fs walk tools", "\u2192 /fs walk tools", {"fs", {"walk", "tools"}}},
      {"/mcp call keybox get '{\"name\": \"a b\"}'",
       "\u2192 /mcp call keybox get {\"name\": \"a b\"}",
       {"mcp", {"call", "keybox", "get", "{\"name\": \"a b\"}"}}},
      {"/run \"a  b\" c", "\u2192 /run a  b c", {"run", {"a  b", "c"}}},
      {"/bridge", "\u2192 /bridge", {"bridge", {}}},
      {"\xEF\xBB\xBF/runs", "\u2192 /runs", {"runs", {}}},
      {std::string("\xEF\xBB\xBF") + "fix the build", "\u2192 /run fix the build", {"run", {"fix the build"}}},
      // The footer's keys are a printed guide only: a control character is
      // part of the line's text.
      {"\x07", "\u2192 /run \x07", {"run", {"\x07"}}},
      {"\x18", "\u2192 /run \x18", {"run", {"\x18"}}},
  };
  // One line goes through one session: header, prompt, echo, the command's output, the done line,
  // then a second prompt at which the input ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    calls.clear();
    replies[c.call.name] = {"output of " + c.call.name + "\n", std::nullopt};
    ASSERT_TRUE(run(c.line + "\n"));
    EXPECT_EQ(screen, kHeader + kPrompt + c.echo + "\noutput of " + c.call.name + "\n\u2713 done\n" + kPrompt);
    EXPECT_THAT(calls, ElementsAre(c.call));
  }
}

// Help is answered by the session itself, without echo or done line. Arguments after /help are
// ignored, but the bare word must stand alone: "help me" is a task.
TEST_F(SessionTest, HelpScreen) {
  for (const char* line : {"/help", "help", "/h", "/?", "/HELP", "/help anything at all"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(run(std::string(line) + "\n"));
    EXPECT_EQ(screen, kHeader + kPrompt + kHelp + kPrompt);
    EXPECT_THAT(calls, IsEmpty());
  }
}

// A family word typed alone shows its screen in place of running. "/mcp ''" has one empty argument
// and still counts as alone. "/device" and "/ssh" show the general shortcut screen with a heading
// made from the word, while "/fs" has entries and a note of its own.
TEST_F(SessionTest, FamilyHelpScreensExecuteNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"/mcp",
       "MCP commands\n"
       "  /mcp manifest\n"
       "  /mcp status [module]\n"
       "  /mcp tools <module>\n"
       "  /mcp call <module> <tool> [json]\n"
       "  /mcp resume <approval_id>\n"
       "  /mcp open <module>\n"
       "Tip: not every MCP has UI; capability-only modules use tools/call.\n"},
      {"/apps",
       "Apps commands\n"
       "  /apps list\n"
       "  /apps manifest\n"
       "  /apps status [app]\n"
       "  /apps open <app>\n"
       "  /apps tools <app>\n"
       "  /apps call <app> <tool> [json]\n"
       "Every app is a CLI-addressable MCP capability first; UI is optional projection.\n"},
      {"/subcli",
       "SubCLI commands\n"
       "SubCLI is independent from Core CLI, but runs under the Core login/session.\n"
       "  /subcli profiles\n"
       "  /subcli spawn <profile> <task>\n"
       "  /subcli result <job_id> [wait_sec]\n"
       "  /subcli mcp <list|status|open|tools|call> ...\n"
       "Use SubCLI for manual MCP operation or agent-guided operation.\n"},
      {"/keybox",
       "Keybox commands\n"
       "  /keybox tools\n"
       "  /keybox call <tool> [json]\n"
       "\n"
       "Secret writes and exports require human approval before execution.\n"},
      {"/telegram",
       "Telegram commands\n"
       "  /telegram start\n"
       "  /telegram status\n"
       "  /telegram stop\n"},
      {"/fs",
       "Fs commands\n"
       "  /fs walk tools\n"
       "  /fs walk call <tool> [json]\n"
       "  /fs actions tools\n"
       "  /fs actions call <tool> [json]\n"
       "fs-walk is read-oriented; fs-actions is mutating and approval-gated.\n"},
      {"/device",
       "Device commands\n"
       "  /device tools\n"
       "  /device call <tool> [json]\n"
       "  /device open\n"
       "  /device status\n"
       "Shortcut commands route to MCP tools; richer TUI panels can be added later.\n"},
      {"/SSH",
       "Ssh commands\n"
       "  /ssh tools\n"
       "  /ssh call <tool> [json]\n"
       "  /ssh open\n"
       "  /ssh status\n"
       "Shortcut commands route to MCP tools; richer TUI panels can be added later.\n"},
      {"/mcp ''",
       "MCP commands\n"
       "  /mcp manifest\n"
       "  /mcp status [module]\n"
       "  /mcp tools <module>\n"
       "  /mcp call <module> <tool> [json]\n"
       "  /mcp resume <approval_id>\n"
       "  /mcp open <module>\n"
       "Tip: not every MCP has UI; capability-only modules use tools/call.\n"},
  };
  for (const auto& [line, help] : cases) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(run(line + "\n"));
    EXPECT_EQ(screen, kHeader + kPrompt + help + kPrompt);
    EXPECT_THAT(calls, IsEmpty());
  }
}

// A line that cannot be parsed costs only that line: Run still succeeds and prompts again. A
// suggestion appears only for some near misses; "/hlep" gets one and "/quitt" does not. "/tui" is
// a command line word the session does not offer, so it counts as unknown. A line holding just a
// byte order mark is an error, unlike a blank line.
TEST_F(SessionTest, ParseErrorsAreShownAndNothingRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"/mcp call \"unterminated", "unterminated quote"},
      {"/", "empty slash command"},
      {"/   ", "empty slash command"},
      {"/tui", "unknown slash command /tui. Did you mean /run?"},
      {"/hlep", "unknown slash command /hlep. Did you mean /help?"},
      {"/stauts", "unknown slash command /stauts"},
      {"/quitt", "unknown slash command /quitt"},
      {"\xEF\xBB\xBF", "empty command"},
      {"/runs\x07", "unknown slash command /runs\x07. Did you mean /runs?"},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(run(line + "\n"));
    EXPECT_EQ(screen, kHeader + kPrompt + "! " + message + "\n" + kPrompt);
    EXPECT_THAT(calls, IsEmpty());
  }
}

// Four blank lines give five prompts, the last one meeting the end of input. The fourth line is
// U+2003, an em space, so blank covers Unicode spaces as well as ASCII ones.
TEST_F(SessionTest, BlankLinesOnlyPromptAgain) {
  ASSERT_TRUE(run("\n   \n\t\r\n\xE2\x80\x83\n"));
  EXPECT_EQ(screen, kHeader + kPrompt + kPrompt + kPrompt + kPrompt + kPrompt);
  EXPECT_THAT(calls, IsEmpty());
}

// The error line takes the place of the done line, after the output already printed. The failure
// does not become the result of Run, which still succeeds after /exit.
TEST_F(SessionTest, FailingCommandKeepsItsOutputAndTheSessionGoesOn) {
  replies["runs"] = {"run_1\tstep.started\tfix\n", "events: broken log"};
  replies["version"] = {"3.0.0-rc1\n", std::nullopt};
  ASSERT_TRUE(run("/runs\n/version\n/exit\n"));
  EXPECT_EQ(screen, kHeader + kPrompt + "\u2192 /runs\nrun_1\tstep.started\tfix\n! events: broken log\n" + kPrompt +
                        "\u2192 /version\n3.0.0-rc1\n\u2713 done\n" + kPrompt + "bye\n");
  EXPECT_THAT(calls, ElementsAre(Call{"runs", {}}, Call{"version", {}}));
}

// Going on needs both an interactive session and the interrupt signal. In the other three cases
// Run returns the interruption, so that main can turn it into the exit status, and the screen
// stops after the command's output with neither an error line nor a new prompt.
TEST_F(SessionTest, AnInterruptedCommandEndsTheSessionUnlessCtrlCWasTypedAtAConsole) {
  struct Case {
    bool interactive;
    int signal;
    bool goesOn;
  } cases[] = {
      {true, platform::kSignalInterrupt, true},
      {true, platform::kSignalTerminate, false},
      {false, platform::kSignalInterrupt, false},
      {false, platform::kSignalTerminate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interactive << " " << c.signal);
    calls.clear();
    std::istringstream in("/watch run_1\n/version\n");
    std::ostringstream out;
    // The interruption is wrapped with the command's name, giving the message "watch:
    // interrupted". The wrapped error must still be recognised as an interruption, which the exit
    // code check below relies on.
    Executor exec = [&](const std::string& name, const std::vector<std::string>& args, std::ostream& o) {
      calls.push_back({name, args});
      o << "line\n";
      if (name == "watch") return base::Status(base::fail(platform::interruptedError(c.signal).wrap("watch")));
      return base::Status();
    };
    TUI session = programSession(in, out, std::move(exec), false);
    session.setInteractive(c.interactive);
    const base::Status status = session.Run();
    if (c.goesOn) {
      ASSERT_TRUE(status);
      EXPECT_EQ(out.str(), kHeader + kPrompt + "\u2192 /watch run_1\nline\n! watch: interrupted\n" + kPrompt +
                               "\u2192 /version\nline\n\u2713 done\n" + kPrompt);
      EXPECT_EQ(calls.size(), 2u);
    } else {
      ASSERT_FALSE(status);
      // 128 plus the signal number is the status a shell reports for a process ended by that
      // signal; main returns this value unchanged.
      EXPECT_EQ(platform::interruptExitCode(status.error()), 128 + c.signal);
      EXPECT_EQ(out.str(), kHeader + kPrompt + "\u2192 /watch run_1\nline\n");
      EXPECT_EQ(calls.size(), 1u);
    }
  }
}

// The catalogue adds only what a screen does not show yet. "/run <task>" and "/mcp manifest" are
// already in the help text and are left out, and the other four follow in catalogue order. The
// executor's message for "lsit" carries no suggestion; the session appends "Did you mean /mcp
// list?".
TEST_F(SessionTest, CatalogueCompletesHelpAndSuggestsSubcommands) {
  replies["mcp"] = {"", "unknown mcp command \"lsit\""};
  std::istringstream in("/help\n/mcp\n/mcp lsit\n/exit\n");
  std::ostringstream out;
  TUI session = programSession(in, out, executor(), false);
  session.setCatalogue({.forms = {"/run <task>", "/worker once <run_id>", "/mcp list", "/mcp manifest",
                                  "/mcp stop <module>", "/bridge serve [--listen=127.0.0.1:7810]"}});
  ASSERT_TRUE(session.Run());
  const std::string footer =
      "^G Help  ^X Exit  ^R Run  ^L Runs  ^A Approve  ^M MCP  ^P Apps  ^S SubCLI  ^K Keybox  ^F FS\n";
  // The added group goes between the last regular group and the footer, so the footer is cut from
  // kHelp and put back at the end.
  const std::string help = kHelp.substr(0, kHelp.size() - footer.size()) +
                           "More commands\n"
                           "  /worker once <run_id>\n"
                           "  /mcp list\n"
                           "  /mcp stop <module>\n"
                           "  /bridge serve [--listen=127.0.0.1:7810]\n"
                           "\n" +
                           footer;
  // Added forms of the family come after its own entries and before the closing tip, without the
  // forms of other commands.
  const std::string mcpHelp =
      "MCP commands\n"
      "  /mcp manifest\n"
      "  /mcp status [module]\n"
      "  /mcp tools <module>\n"
      "  /mcp call <module> <tool> [json]\n"
      "  /mcp resume <approval_id>\n"
      "  /mcp open <module>\n"
      "  /mcp list\n"
      "  /mcp stop <module>\n"
      "Tip: not every MCP has UI; capability-only modules use tools/call.\n";
  EXPECT_EQ(out.str(), kHeader + kPrompt + help + kPrompt + mcpHelp + kPrompt + "\u2192 /mcp lsit\n" +
                           "! unknown mcp command \"lsit\". Did you mean /mcp list?\n" + kPrompt + "bye\n");
}

// Escaping affects the display alone: on a terminal ESC is shown as \e and BEL as \x07, in the
// echo as well as in the error message. The executor receives the raw bytes both times, hence two
// equal calls, one per pass of the loop.
TEST_F(SessionTest, RepeatedTextIsEscapedOnlyOnATerminal) {
  replies["run"] = {"", "runs: failed \x1b[2J"};
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    std::istringstream in("fix \x1b]0;owned\x07 it\n");
    std::ostringstream out;
    TUI session = programSession(in, out, executor(), false);
    session.setTerminalOutput(terminal);
    ASSERT_TRUE(session.Run());
    const std::string shown = terminal ? "\u2192 /run fix \\e]0;owned\\x07 it\n! runs: failed \\e[2J\n"
                                       : "\u2192 /run fix \x1b]0;owned\x07 it\n! runs: failed \x1b[2J\n";
    EXPECT_EQ(out.str(), kHeader + kPrompt + shown + kPrompt);
  }
  EXPECT_THAT(calls, ElementsAre(Call{"run", {"fix \x1b]0;owned\x07 it"}}, Call{"run", {"fix \x1b]0;owned\x07 it"}}));
}

// Cyan marks headings, dim the echo, hints and notes, red the errors; entry lines stay plain. Each
// reset comes before the line feed, so no colour runs into the next line. The failing reply for
// mcp is used by /resume only, since /mcp alone shows its screen without calling the executor.
TEST_F(SessionTest, ColouredScreens) {
  replies["mcp"] = {"", "usage: plr mcp resume <approval_id>"};
  ASSERT_TRUE(run("/runs\n/resume\n/nope\n/mcp\n/exit\n", true));
  const std::string prompt = "\x1b[36mplr\x1b[0m\x1b[2m > \x1b[0m";
  const std::string footer =
      "\x1b[2m^G Help  ^X Exit  ^R Run  ^L Runs  ^A Approve  ^M MCP  ^P Apps  ^S SubCLI  ^K Keybox  ^F FS\x1b[0m\n";
  EXPECT_EQ(screen,
            "\x1b[36mPelloran Solvane OS V3\x1b[0m\n"
            "\x1b[2mCore CLI / SubCLI / MCP local control\x1b[0m\n"
            "\n"
            "\x1b[2mType /help for commands. Plain text creates a run. /exit leaves.\x1b[0m\n" +
                footer + "\n" + prompt +
                "\x1b[2m\u2192 /runs\x1b[0m\n"
                "\x1b[2m\u2713 done\x1b[0m\n" +
                prompt +
                "\x1b[2m\u2192 /mcp resume\x1b[0m\n"
                "\x1b[31m! usage: plr mcp resume <approval_id>\x1b[0m\n" +
                prompt + "\x1b[31m! unknown slash command /nope\x1b[0m\n" + prompt +
                "\x1b[36mMCP commands\x1b[0m\n"
                "  /mcp manifest\n"
                "  /mcp status [module]\n"
                "  /mcp tools <module>\n"
                "  /mcp call <module> <tool> [json]\n"
                "  /mcp resume <approval_id>\n"
                "  /mcp open <module>\n"
                "\x1b[2mTip: not every MCP has UI; capability-only modules use tools/call.\x1b[0m\n" +
                prompt + "\x1b[2mbye\x1b[0m\n");
}

// Core is checked apart because no blank line precedes the first group. For the others the pattern
// asks for a blank line, the coloured heading and an uncoloured entry. The reset code right after
// the heading keeps "MCP" from matching "MCP Shortcuts".
TEST_F(SessionTest, ColouredHelpHeadings) {
  ASSERT_TRUE(run("/help\n", true));
  EXPECT_THAT(screen, HasSubstr("\x1b[36mCore\x1b[0m\n  /run <task>                 create a run\n"));
  EXPECT_THAT(screen, HasSubstr("  /exit\n\n\x1b[2m^G Help"));
  for (const char* heading : {"MCP", "Apps", "SubCLI", "Secrets", "MCP Shortcuts", "Local Services"}) {
    SCOPED_TRACE(heading);
    EXPECT_THAT(screen, HasSubstr(std::string("\n\n\x1b[36m") + heading + "\x1b[0m\n  /"));
  }
}

// With a null executor a command or task leaves no trace, neither echo nor done line, just the
// next prompt. What the session answers itself, here /mcp and /exit, works as usual.
TEST_F(SessionTest, WithoutExecutorCommandsAreIgnored) {
  std::istringstream in("/runs\nfix the build\n/mcp\n/exit\n");
  std::ostringstream out;
  TUI session = programSession(in, out, nullptr, false);
  ASSERT_TRUE(session.Run());
  EXPECT_EQ(out.str(), kHeader + kPrompt + kPrompt + kPrompt +
                           "MCP commands\n"
                           "  /mcp manifest\n"
                           "  /mcp status [module]\n"
                           "  /mcp tools <module>\n"
                           "  /mcp call <module> <tool> [json]\n"
                           "  /mcp resume <approval_id>\n"
                           "  /mcp open <module>\n"
                           "Tip: not every MCP has UI; capability-only modules use tools/call.\n" +
                           kPrompt + "bye\n");
}

// The carriage return of a CRLF line end does not reach the arguments, and a last line without a
// line feed is still run before the session ends.
TEST_F(SessionTest, LineEndsAndLastLineWithoutLineFeed) {
  ASSERT_TRUE(run("/runs\r\nfix it\r\n/version"));
  EXPECT_THAT(calls, ElementsAre(Call{"runs", {}}, Call{"run", {"fix it"}}, Call{"version", {}}));
  EXPECT_EQ(screen, kHeader + kPrompt + "\u2192 /runs\n\u2713 done\n" + kPrompt + "\u2192 /run fix it\n\u2713 done\n" +
                        kPrompt + "\u2192 /version\n\u2713 done\n" + kPrompt);
}

// The limit counts the bytes of the line end too. With max one byte below kMaxLineBytes, max plus
// "\n" just fits, and so does max plus "x" at the end of input; max plus "\r\n" is one byte too
// long.
TEST_F(SessionTest, LineLengthLimit) {
  const std::string max(kMaxLineBytes - 1, 'x');
  struct Case {
    std::string line;  // with its end; none for the last line of the input
    bool ok;
  };
  const Case cases[] = {
      {max + "\n", true},
      {max.substr(1) + "\r\n", true},
      {max + "x", true},
      {max + "x\n", false},
      {max + "\r\n", false},
      {max + "xx", false},
      {std::string(200000, 'y') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.size());
    calls.clear();
    // A case without a line feed has to end the input, because an appended /version would become
    // part of the same line. It therefore expects two calls, and the others expect three.
    const bool last = c.line.back() != '\n';
    const base::Status status = run("/runs\n" + c.line + (last ? "" : "/version\n"));
    if (c.ok) {
      ASSERT_TRUE(status) << status.error().message();
      ASSERT_EQ(calls.size(), last ? 2u : 3u);
      // The text arrives as one argument without its line end. The parentheses around Call keep
      // the preprocessor from splitting the macro's arguments at the comma inside the braces.
      EXPECT_EQ(calls[1], (Call{"run", {std::string(base::trimSpace(c.line))}}));
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), "tui: read input: line too long: more than 64 KiB");
      // The session ends at the long line: nothing after it is run, nothing
      // is written after its prompt.
      EXPECT_THAT(calls, ElementsAre(Call{"runs", {}}));
      EXPECT_EQ(screen, kHeader + kPrompt + "\u2192 /runs\n\u2713 done\n" + kPrompt);
    }
  }
}

// A stream buffer whose device fails on the first read.
class FailingBuf : public std::streambuf {
 protected:
  // The standard input functions catch an exception from the buffer and set badbit, without
  // rethrowing under the stream's default settings. That lets a reader tell a broken device from a
  // plain end of input.
  int_type underflow() override { throw std::runtime_error("device gone"); }
};

// Unlike end of input, a read failure makes Run fail. The header and prompt are out by then, and
// the exception's own text "device gone" is not part of the message.
TEST_F(SessionTest, ReadFailureEndsTheSession) {
  FailingBuf buf;
  std::istream in(&buf);
  std::ostringstream out;
  TUI session = programSession(in, out, executor(), false);
  const base::Status status = session.Run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "tui: read input: input stream failed");
  EXPECT_EQ(out.str(), kHeader + kPrompt);
}

// Sets or clears NO_COLOR for one test and puts the old value back.
class NoColorEnv {
 public:
  // A null value removes the variable, while "" sets it to an empty string; the test below needs
  // both cases.
  explicit NoColorEnv(const char* value) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // environment is changed below.
    if (const char* old = std::getenv("NO_COLOR")) old_ = old;
    if (value == nullptr) {
      (void)platform::unsetEnv("NO_COLOR");
    } else {
      (void)platform::setEnv("NO_COLOR", value);
    }
  }
  // Runs even when a fatal assertion leaves the test early, so a changed NO_COLOR does not reach
  // later tests in the same process.
  ~NoColorEnv() {
    if (old_) {
      (void)platform::setEnv("NO_COLOR", old_->c_str());
    } else {
      (void)platform::unsetEnv("NO_COLOR");
    }
  }

 private:
  // Empty means the variable was not set before, which is kept apart from set to an empty string
  // so that the destructor restores the right one.
  std::optional<std::string> old_;
};

// Any text other than white space turns colour off, so "0" and "false" do so as well; empty or
// blank values count as not set.
TEST(DefaultStyleTest, NoColor) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"", true}, {"  \t", true}, {"1", false}, {" 0 ", false}, {"false", false},
  };
  for (const auto& [value, color] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    // Must come before DefaultStyle and New, which are both expected to follow the variable. It is
    // destroyed at the end of each pass, so each row starts from the original environment.
    NoColorEnv env(value);
    EXPECT_EQ(DefaultStyle(), color);
    std::istringstream in("/help\n/mcp\n/nope\nfix it\n/exit\n");
    std::ostringstream out;
    // No colour argument is passed here, unlike in programSession, so the session takes the
    // default style. The executor fails on purpose, to bring error lines into the output as well.
    TUI session = New(in, out, [](const std::string&, const std::vector<std::string>&, std::ostream&) {
      return base::Status(base::fail("failed"));
    });
    session.setVocabulary(app::sessionVocabulary());
    EXPECT_EQ(session.color(), color);
    ASSERT_TRUE(session.Run());
    // The input produces help, a family screen, an unknown word, a failing task and the farewell.
    // With colour off, one escape byte in any of them fails the check; with colour on, a single
    // one is enough to pass.
    EXPECT_EQ(out.str().find('\x1b') != std::string::npos, color);
  }
}

}  // namespace
}  // namespace plr::tui
