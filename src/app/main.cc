#include <cstdio>
#include <iostream>

#include "app/commands.h"
#include "platform/output.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Output that could not be written makes the command fail. The buffer
  // outlives main: the stream is flushed once more at exit.
  auto* stdoutBuffer = new plr::platform::StdoutBuffer;
  std::cout.rdbuf(stdoutBuffer);
  // UTF-8 on every platform (on Windows argv holds the ANSI code page's
  // version of the arguments).
  const std::vector<std::string> all = plr::platform::commandLineArgs(argc, argv);
  plr::cli::Args args(all.begin() + (all.empty() ? 0 : 1), all.end());
  plr::base::Status st = plr::app::run(args, std::cout);
  std::cout.flush();
  if (st && stdoutBuffer->error()) st = plr::base::fail(*stdoutBuffer->error());
  if (!st) {
    std::string line = "plr: " + st.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
