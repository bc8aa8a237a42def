// A foreground child on our console is an attached child found through PATH:
// both halves start it with runAttached, which keeps terminal interrupts the
// child's business while it runs.
#include "platform/console.h"

#include "base/quote.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::platform {

using base::fail;

base::Result<int> runInConsole(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  const std::string program = startPath(argv[0]);
  if (program.empty()) return base::failf("exec: {}: {}", base::quote(argv[0]), kNotFoundInPath);
  ProcessSpec proc;
  proc.path = program;
  proc.args.assign(argv.begin() + 1, argv.end());
  proc.env = childEnviron(extraEnv);
  auto st = runAttached(proc);
  if (!st) return fail(st.error().wrap("fork/exec " + program));
  if (st->signal != 0) return fail(st->describe());
  // Windows exit codes are unsigned; the caller sees the same bits.
  return st->code;
}

}  // namespace plr::platform
