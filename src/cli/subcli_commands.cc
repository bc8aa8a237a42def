/*
 * Checks the words after "plr subcli" and turns them into calls of the SubCLI module's tools, with
 * the results written to out. cmdSubCLI enters interruptible and subCLI picks the branch; a spawn
 * passes through splitOptionalBackend and then spawnSubCLI, while "mcp" hands its remaining words
 * to cmdMCP.
 */
#include "cli/subcli_commands.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/mcp_commands.h"
#include "ops/subcli.h"
#include "ops/tool_calls.h"

namespace plr::cli {

using base::fail;

namespace {

constexpr std::string_view kBackendOption = "--backend=";

}  // namespace

TaskAndBackend splitOptionalBackend(const ops::Args& words) {
  // With "--backend=x fix it" the task is "fix it" and the backend "x"; a lone "--backend=x" is
  // the task, with no backend. "--backend= fix" drops the option word and leaves the backend
  // empty, the same as giving none.
  if (words.size() >= 2 && words[0].starts_with(kBackendOption)) {
    return {base::joinStrings(ops::Args(words.begin() + 1, words.end()), " "),
            base::trimmed(std::string_view(words[0]).substr(kBackendOption.size()))};
  }
  return {base::joinStrings(words, " "), ""};
}

base::Status spawnSubCLI(const ops::appContext& ctx, std::string_view profile, std::string_view task,
                         std::string_view backend, std::ostream& out) {
  boost::json::object params = ops::subCLIProfileParams(profile, task);
  // The key is left out when no backend was given; otherwise it replaces a "backend" value already
  // in the profile's parameters.
  if (!backend.empty()) params["backend"] = backend;
  return callMCPTool(ctx, ops::kSubCLIModule, "SubCLISpawn", params, out);
}

namespace {

base::Status subCLI(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) {
    return fail(
        "usage: plr subcli profiles | spawn <profile> <task> | result <job_id> [wait_sec] | "
        "mcp <list|status|open|tools|call> ...");
  }
  const std::string& sub = args[0];
  if (sub == "profiles") return callMCPTool(ctx, ops::kSubCLIModule, "SubCLIProfiles", {}, out);
  if (sub == "spawn") {
    if (args.size() < 3) return fail("usage: plr subcli spawn <profile> <task>");
    // The size check above leaves at least one word from index 2 on, so the range is never empty.
    const TaskAndBackend tb = splitOptionalBackend(ops::Args(args.begin() + 2, args.end()));
    return spawnSubCLI(ctx, args[1], tb.task, tb.backend, out);
  }
  if (sub == "result") {
    if (args.size() < 2 || args.size() > 3) return fail("usage: plr subcli result <job_id> [wait_sec]");
    // Sent as 0 when the word is left out, so the tool gets a wait_sec either way.
    int64_t waitSec = 0;
    if (args.size() == 3) {
      const std::optional<int64_t> n = base::leadingInteger(args[2]);
      if (!n) return base::failf("invalid wait_sec {}", base::quote(args[2]));
      waitSec = *n;
    }
    return callMCPTool(ctx, ops::kSubCLIModule, "SubCLIResult", {{"job_id", args[1]}, {"wait_sec", waitSec}}, out);
  }
  if (sub == "mcp") {
    if (args.size() < 2) return fail("usage: plr subcli mcp <list|status|open|tools|call> ...");
    // Drops the word "mcp", so cmdMCP sees its own subcommand first.
    return cmdMCP(ctx, ops::Args(args.begin() + 1, args.end()), out);
  }
  return base::failf("unknown subcli command {}", base::quote(sub));
}

}  // namespace

base::Status cmdSubCLI(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  return interruptible(ctx, [&](const ops::appContext& c) { return subCLI(c, args, out); });
}

}  // namespace plr::cli
