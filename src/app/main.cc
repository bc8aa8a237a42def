#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "platform/interrupt.h"
#include "cli/display.h"
#include "cli/install_commands.h"
#include "platform/output.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Output that could not be written makes the command fail. The buffer
  // outlives main: the stream is flushed once more at exit.
  auto* stdoutBuffer = new plr::platform::StdoutBuffer;
  std::cout.rdbuf(stdoutBuffer);
  // Taken now, while the file is surely the one that was started: an update
  // may replace it while a session runs.
  (void)plr::platform::executablePath();
  // UTF-8 on every platform (on Windows argv holds the ANSI code page's
  // version of the arguments).
  const std::vector<std::string> all = plr::platform::commandLineArgs(argc, argv);
  plr::ops::Args args(all.begin() + (all.empty() ? 0 : 1), all.end());
  plr::base::Status st;
  if (!args.empty() && args[0] == "--version") {
    // Asking an installed binary for its version needs no configuration.
    st = plr::cli::cmdVersion({}, {}, std::cout);
  } else {
    st = plr::app::run(args, std::cout);
  }
  std::cout.flush();
  if (st && stdoutBuffer->error()) st = plr::base::fail(*stdoutBuffer->error());
  if (!st) {
    // An interrupted command has ended its modules already; it leaves
    // quietly with the status a shell expects for the signal.
    if (const auto code = plr::platform::interruptExitCode(st.error())) return *code;
    // A message may carry a module's words (its error text, the tail of its
    // standard error): a terminal shows their control characters escaped.
    std::string line = "plr: " + plr::cli::shownError(st.error().message()) + "\n";
    if (st.error().hasTag(plr::ops::kModelPolicyMissingTag)) line += plr::ops::modelPolicyHint() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
