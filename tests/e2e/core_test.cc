// The spine as a person meets it: usage, context errors, runs, events,
// approvals, the model policy and the sentinel.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "events/store.h"
#include "harness.h"

namespace plr::e2e {
namespace {

using Lines = std::vector<std::string>;

// Drives the plr program as a separate process and compares its exit status, output and error
// text, plus the files it leaves under home, with exact expectations. State lives on disk and in
// env, so the calls within a test build on each other: a run made by one call is listed by the
// next, and a policy file removed or an env entry set affects what follows. Steps therefore can't
// be reordered freely. Where a command can't produce the wanted log, the test writes it through
// events::Store or as raw text and then reads it back through the commands.
class CoreTest : public PlrTest {};

TEST_F(CoreTest, NoArgumentsPrintsUsageAndTouchesNothing) {
  auto r = plr({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Pelloran Solvane OS V3\n\nUsage:\n  plr run <task>\n  plr runs\n"));
  EXPECT_TRUE(r.out.ends_with("  plr tui\n  plr sentinel once\n"));
  // Pins the length of the usage text, so a usage line added or removed must change this count
  // too.
  EXPECT_EQ(splitLines(r.out).size(), 55u);
  // Has to come before the help call: a bare plr leaves home uncreated, while the calls with
  // arguments create home/runs, as the last check shows.
  EXPECT_FALSE(exists(home));
  auto help = plr({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, r.out);
  EXPECT_EQ(plr({"--help"}).out, r.out);
  EXPECT_EQ(plr({"-h", "extra"}).out, r.out);
  EXPECT_TRUE(exists(home + "/runs"));
}

// Case is significant, and a task made only of blanks counts as no task. The last row is refused
// for the run id inside the approval id: apr_run_1._111 holds run_1., which the events row above
// rejects for its final dot.
TEST_F(CoreTest, CommandWordsAreExact) {
  struct Case {
    std::vector<std::string> args;
    // The whole error text, not a prefix. Ids are printed quoted and escaped: the argument a\b has
    // one backslash, and the message shows it doubled.
    std::string err;
  } cases[] = {
      {{"RUN"}, "plr: unknown command \"RUN\"\n"},
      {{""}, "plr: unknown command \"\"\n"},
      {{"Help"}, "plr: unknown command \"Help\"\n"},
      {{"run"}, "plr: usage: plr run <task>\n"},
      {{"run", "  ", "\t"}, "plr: usage: plr run <task>\n"},
      {{"events"}, "plr: usage: plr events <run_id>\n"},
      {{"events", "a", "b"}, "plr: usage: plr events <run_id>\n"},
      {{"watch"}, "plr: usage: plr watch <run_id>\n"},
      {{"approve"}, "plr: usage: plr approve <approval_id> [--resume]\n"},
      {{"approve", "a", "b", "c"}, "plr: usage: plr approve <approval_id> [--resume]\n"},
      {{"approve", "apr_x_1"}, "plr: approvals: invalid approval id\n"},
      {{"sentinel"}, "plr: usage: plr sentinel once\n"},
      {{"sentinel", "ONCE"}, "plr: unknown sentinel command \"ONCE\"\n"},
      {{"events", "../x"}, "plr: events: invalid run id \"../x\"\n"},
      {{"events", "a\\b"}, "plr: events: invalid run id \"a\\\\b\"\n"},
      {{"events", ".."}, "plr: events: invalid run id \"..\"\n"},
      {{"events", "a*b"}, "plr: events: invalid run id \"a*b\"\n"},
      {{"events", "run_1."}, "plr: events: invalid run id \"run_1.\"\n"},
      {{"watch", "NUL"}, "plr: events: invalid run id \"NUL\"\n"},
      {{"approve", "apr_run_1._111"}, "plr: approvals: invalid approval id\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    auto r = plr(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was written outside the runs directory, and no run was made.
  EXPECT_EQ(readText(home + "/runs/../x/events.jsonl"), "");
  auto runs = plr({"runs"});
  EXPECT_EQ(runs.out, "");
}

TEST_F(CoreTest, OutputThatCannotBeWrittenIsAnError) {
  // Gives the runs command a line to print; with an empty list it would write nothing and so could
  // not fail.
  ASSERT_EQ(plr({"run", "fill the disk"}).status, 0);
  // Through a shell, so that standard output is the full device.
  auto full = [&](const std::string& args) {
    // The binary is passed as $0, so its path needs no escaping, and exec makes the status plr's
    // own. args is pasted in unquoted for the shell to split: "events a/b" becomes two words and
    // "" becomes none, which gives the usage text. Only standard output is redirected, so errors
    // can still be compared.
    return runProcess({"/bin/sh", "-c", "exec \"$0\" " + args + " > /dev/full", PLR_BINARY}, env, work);
  };
  for (const char* args : {"runs", "version", "models", ""}) {
    SCOPED_TRACE(args);
    auto r = full(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plr: write /dev/stdout: No space left on device\n");
  }
  // A command's own error is the one reported.
  auto failed = full("events a/b");
  // A failed write would also give status 1, so the text checked next is what tells the two errors
  // apart.
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "plr: events: invalid run id \"a/b\"\n");
  // Nothing to print, nothing to fail.
  EXPECT_EQ(full("events run_none").status, 0);
}

TEST_F(CoreTest, PolicyIsRequiredByEveryCommandWithArguments) {
  std::system(("rm -rf '" + work + "/configs'").c_str());
  // The specified line, then one line that says what to do and where the
  // file was looked for (the home's grandparent is the directory above root).
  const std::string above = root.substr(0, root.rfind('/'));
  // The error names the policy by its relative path, while the hint lists the absolute candidates
  // in the order they are tried.
  const std::string missing =
      "plr: load model policy configs/model_policy.json: open configs/model_policy.json: "
      "No such file or directory\n"
      "hint: set SOLVANE_OS_V3_MODEL_POLICY to a model policy file; searched " +
      work + "/configs/model_policy.json, " + above + "/configs/model_policy.json\n";
  for (const char* word : {"help", "version", "doctor", "runs"}) {
    SCOPED_TRACE(word);
    auto r = plr({word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, missing);
  }
  // The runs directory is made even though these commands failed, so it is created before the
  // missing policy ends them.
  EXPECT_TRUE(exists(home + "/runs"));
  EXPECT_EQ(plr({}).status, 0);
  // Asking a binary for its version needs no configuration.
  auto version = plr({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Pelloran Solvane OS V3\nversion 3.0.0-rc1\n");
  EXPECT_EQ(version.err, "");
  // Blanks around the value are trimmed: the hint shows the path without them, ahead of the two
  // default places.
  env["SOLVANE_OS_V3_MODEL_POLICY"] = "  " + root + "/nowhere.json ";
  EXPECT_EQ(plr({"runs"}).err, "plr: load model policy configs/model_policy.json: open configs/model_policy.json: "
                               "No such file or directory\n"
                               "hint: set SOLVANE_OS_V3_MODEL_POLICY to a model policy file; searched " +
                                   root + "/nowhere.json, " + work + "/configs/model_policy.json, " + above +
                                   "/configs/model_policy.json\n");
  env.erase("SOLVANE_OS_V3_MODEL_POLICY");

  // A policy under the home's grandparent is found, however the home is
  // written: the grandparent is taken from the cleaned absolute path.
  writeText(root + "/a/configs/model_policy.json", readText(PLR_SOURCE_DIR "/configs/model_policy.json"));
  // All five spellings mean root/a/b/home, whose grandparent root/a holds the only policy left to
  // find. Cutting two components off the raw text would go wrong: root/a/b/home/x/.. would give
  // root/a/b/home.
  for (const std::string& h : {root + "/a/b/home", root + "/a/b/home/", root + "/a/b/home/.", root + "/a/b/home/x/..",
                              root + "//a/b//home//"}) {
    SCOPED_TRACE(h);
    env["SOLVANE_OS_V3_HOME"] = h;
    auto r = plr({"models"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A relative one-element home: its grandparent is the working directory's
  // parent.
  env["SOLVANE_OS_V3_HOME"] = ".plrhome";
  // Fails while root/configs is absent, which proves that the success below comes from the file
  // written next. The home resolves to work/.plrhome, so its grandparent is root.
  EXPECT_EQ(plr({"models"}).status, 1);
  writeText(root + "/configs/model_policy.json", readText(PLR_SOURCE_DIR "/configs/model_policy.json"));
  auto relative = plr({"models"});
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_TRUE(exists(work + "/.plrhome/runs"));
  // Leaves root/a/configs as the policy the remaining steps can fall back on.
  std::system(("rm -rf '" + root + "/configs'").c_str());
  env["SOLVANE_OS_V3_HOME"] = root + "/a/b/home";

  // The environment's path comes first; a missing file falls through to
  // the next candidate, a directory is chosen and then fails to read.
  env["SOLVANE_OS_V3_MODEL_POLICY"] = root + "/missing.json";
  EXPECT_EQ(plr({"models"}).status, 0);
  // The value is trimmed here too. The policy under root/a/configs is still valid, so the failure
  // below shows that a path that exists ends the search even when it can't be read.
  env["SOLVANE_OS_V3_MODEL_POLICY"] = "  " + root + "/a  ";
  auto dir = plr({"models"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "plr: load model policy " + root + "/a: " + root + "/a is not a regular file\n");
}

TEST_F(CoreTest, InvalidPolicyStopsEverything) {
  struct Case {
    // err is only the start of the message, since parser detail may follow. The rows also fix
    // which problem is reported: the third has no main_agent at all, yet the provider_surface
    // error is expected, and the fourth fails on a wrong type while decoding.
    std::string doc, err;
  } cases[] = {
      {"{", "invalid JSON: "},
      {R"({"provider_surface":"ai_workforce_only","main_agent":{"id":"","model":"minimax-2.5","locked":false}})",
       "models: main agent must be locked"},
      {R"({"provider_surface":"x"})", "models: provider_surface must be ai_workforce_only"},
      {R"({"provider_surface":"ai_workforce_only","main_agent":[]})",
       "json: cannot decode array into field main_agent of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    writeText(work + "/configs/model_policy.json", c.doc);
    auto r = plr({"runs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("plr: load model policy configs/model_policy.json: " + c.err)) << r.err;
  }
}

TEST_F(CoreTest, RunLifecycleThroughTheCommands) {
  auto created = plr({"run", "fix", "the", "build"});
  ASSERT_EQ(created.status, 0) << created.err;
  Lines lines = splitLines(created.out);
  ASSERT_EQ(lines.size(), 2u);
  const std::string id = lines[0];
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(run_\d{8}_\d{6}_\d{9})"))) << id;
  EXPECT_EQ(lines[1], "created: use `plr watch " + id + "` to follow progress");

  // Words are joined with one space and the ends trimmed, but blanks inside an argument survive,
  // as the listing below shows.
  auto spaced = plr({"run", "  keep   inner  spaces  "});
  ASSERT_EQ(spaced.status, 0);
  const std::string id2 = splitLines(spaced.out)[0];

  auto runs = plr({"runs", "ignored"});
  // The newer run comes first. The second column is the latest event's type, but the third is the
  // task from run.created, not the latest event's message.
  EXPECT_EQ(runs.out, id2 + "\tstep.started\tkeep   inner  spaces\n" + id + "\tstep.started\tfix the build\n");

  auto events = plr({"events", id});
  ASSERT_EQ(events.status, 0);
  Lines ev = splitLines(events.out);
  ASSERT_EQ(ev.size(), 3u);
  // The id can go into the pattern unescaped because it holds only letters, digits and
  // underscores. The lone dash stands for an event without a module.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\t)" + id + R"(\t([a-z.]+)\t-\t(.*))");
  const std::string want[][2] = {{"run.created", "fix the build"},
                                 {"agent.selected", "Main orchestrator selected."},
                                 {"step.started", "Task accepted. Waiting for ReAct loop or approval-gated execution."}};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    // Must be an ASSERT: without a match, the groups read below would be empty.
    ASSERT_TRUE(std::regex_match(ev[i], m, line)) << ev[i];
    EXPECT_EQ(m[1], want[i][0]);
    EXPECT_EQ(m[2], want[i][1]);
  }
  EXPECT_EQ(plr({"events", "run_nosuch"}).out, "");
}

TEST_F(CoreTest, WatchStopsAtTerminalEvents) {
  // Writing through the store lets the test choose the run ids, the time and the closing events.
  // Each log already ends in a terminal event, so a watch that failed to stop there would keep
  // waiting.
  auto store = events::Store::New(home);
  ASSERT_TRUE(store.has_value());
  for (const char* type : {"run.created", "step.started", "run.completed"}) {
    events::Event e{.runId = "done", .type = type};
    // The half second is dropped, not rounded, and the offset is kept rather than turned into UTC:
    // 14:25:03.5+02:00 prints as 14:25:03+02:00.
    e.createdAt = *base::parseRFC3339("2025-03-01T14:25:03.5+02:00");
    ASSERT_TRUE(store->Append(e).has_value());
  }
  // No time is set here, so the check below compares only the end of the line. With a module and a
  // message, the line gains a fifth column.
  ASSERT_TRUE(store->Append({.runId = "failed", .type = "run.failed", .moduleId = "m", .message = "boom"}).has_value());
  auto done = plr({"watch", "done"});
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out,
            "2025-03-01T14:25:03+02:00\tdone\trun.created\t-\n"
            "2025-03-01T14:25:03+02:00\tdone\tstep.started\t-\n"
            "2025-03-01T14:25:03+02:00\tdone\trun.completed\t-\n");
  auto failed = plr({"watch", "failed"});
  // Watching a run that failed is still a successful command.
  EXPECT_EQ(failed.status, 0);
  EXPECT_TRUE(failed.out.ends_with("\tfailed\trun.failed\tm\tboom\n")) << failed.out;
}

// The readers print events as they read them (the first line at once,
// whatever the log's length), so a bad line ends them after the events
// before it; the run list names the run it could not read.
TEST_F(CoreTest, UnreadableLogsAreReportedNotSkipped) {
  // A readable run beside the bad one: the empty output expected from runs shows that the list
  // prints nothing, not even the good run.
  ASSERT_EQ(plr({"run", "first"}).status, 0);
  writeText(home + "/runs/run_zzz/events.jsonl", "{\"type\":\"a\"}\nnot json\n");
  // The first log line has only a type, so the time prints as the zero time, the run id is empty
  // and the module is a dash.
  const std::string before = "0001-01-01T00:00:00Z\t\ta\t-\n";
  struct Case {
    Lines args;
    std::string out, err;
  } cases[] = {
      {{"runs"}, "", "plr: run run_zzz: invalid JSON: "},
      {{"events", "run_zzz"}, before, "plr: invalid JSON: "},
      {{"watch", "run_zzz"}, before, "plr: invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = plr(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

// Whatever stands in place of a log, no command waits on it: a FIFO is
// refused at once, as every reader and writer says.
TEST_F(CoreTest, LogsThatAreNotRegularFilesAreRefusedAtOnce) {
  std::filesystem::create_directories(home + "/runs/run_fifo");
  const std::string log = home + "/runs/run_fifo/events.jsonl";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a command that simply opened the log would hang.
  ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);
  const std::string refused = log + " is not a regular file\n";
  struct Case {
    Lines args;
    std::string err;
  } cases[] = {
      {{"runs"}, "plr: run run_fifo: " + refused},
      {{"events", "run_fifo"}, "plr: " + refused},
      {{"watch", "run_fifo"}, "plr: " + refused},
      {{"worker", "once", "run_fifo"}, "plr: " + refused},
      {{"approve", "apr_run_fifo_1"}, "plr: " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = plr(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A symbolic link loop in place of the runs directory is named as such.
TEST_F(CoreTest, ALinkLoopInPlaceOfRunsIsNamed) {
  const std::string runs = home + "/runs";
  std::filesystem::create_directories(home);
  // The link points at itself, so resolving it never ends. The home must exist first to hold it.
  ASSERT_EQ(::symlink(runs.c_str(), runs.c_str()), 0);
  auto r = plr({"run", "task"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "plr: mkdir " + runs + ": symbolic link loop\n");
}

// A grant needs an approval that was asked for, and every word is checked
// before anything is recorded: neither a made-up id nor a mistyped flag
// leaves a grant behind.
TEST_F(CoreTest, ApproveRecordsNothingForMadeUpIdsOrBadFlags) {
  auto made = plr({"approve", "apr_run_nosuch_1"});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err, "plr: approvals: approval \"apr_run_nosuch_1\" not found\n");
  auto id = plr({"run", "deploy the thing"});
  ASSERT_EQ(id.status, 0) << id.err;
  const std::string run = splitLines(id.out)[0];
  ASSERT_EQ(plr({"worker", "once", run}).status, 0);
  // The flag must match exactly: neither another case nor a shortened form is accepted. The usage
  // text is expected rather than a "not found" error.
  for (const char* flag : {"--RESUME", "--resum"}) {
    SCOPED_TRACE(flag);
    auto bad = plr({"approve", "apr_" + run + "_111", flag});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "plr: usage: plr approve <approval_id> [--resume]\n");
  }
  auto events = plr({"events", run});
  EXPECT_EQ(events.out.find("approval.granted"), std::string::npos) << events.out;
  // Looking up the made-up approval must not create a directory for the run it names.
  EXPECT_FALSE(exists(home + "/runs/run_nosuch"));
}

TEST_F(CoreTest, SentinelTicksIntoItsOwnRun) {
  ASSERT_EQ(plr({"run", "a task"}).status, 0);
  for (int i = 0; i < 2; ++i) {
    auto r = plr({"sentinel", "once", "extra"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sentinel.tick\n");
  }
  Lines runs = splitLines(plr({"runs"}).out);
  ASSERT_EQ(runs.size(), 2u);
  // The last column is empty because this run's log holds only ticks, with no run.created event to
  // supply a task.
  EXPECT_EQ(runs[0], "sentinel\tsentinel.tick\t");
  const std::string log = readText(home + "/runs/sentinel/events.jsonl");
  // Compared as raw text, so key order and spacing in the stored JSON matter.
  EXPECT_NE(log.find(R"("agent_id":"deterministic-sentinel","payload":{"interval_seconds":60,)"
                     R"("note":"Use sentinel/sentinel for native metric evaluation.","rules":2})"),
            std::string::npos)
      << log;

  // Leaves out interval_seconds, which then counts as not positive.
  writeText(work + "/configs/sentinel_rules.json", R"({"rules":[]})");
  auto bad = plr({"sentinel", "once"});
  EXPECT_EQ(bad.err, "plr: sentinel: interval_seconds must be positive\n");
  env["SOLVANE_OS_V3_SENTINEL_RULES"] = root + "/nope.json";
  // Both places must be empty for this error: the file named in env is missing, and the message
  // names the default path, not that one.
  std::system(("rm '" + work + "/configs/sentinel_rules.json'").c_str());
  auto missing = plr({"sentinel", "once"});
  EXPECT_EQ(missing.err, "plr: open configs/sentinel_rules.json: No such file or directory\n");
  // Still the two lines from the loop, so neither failed call recorded a tick.
  EXPECT_EQ(splitLines(readText(home + "/runs/sentinel/events.jsonl")).size(), 2u);
}

TEST_F(CoreTest, ModelsPrintsThePolicy) {
  auto r = plr({"models", "extra"});
  EXPECT_EQ(r.status, 0);
  // Byte for byte, so the command prints the policy's own text, spacing included.
  EXPECT_EQ(r.out, readText(PLR_SOURCE_DIR "/configs/model_policy.json"));
}

}  // namespace
}  // namespace plr::e2e
