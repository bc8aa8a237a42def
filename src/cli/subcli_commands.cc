#include "cli/subcli_commands.h"

#include <boost/json/array.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/mcp_commands.h"
#include "cli/mcp_gate.h"

namespace plr::cli {

using base::fail;

namespace {

constexpr std::string_view kModule = "subcli";
constexpr std::string_view kBackendOption = "--backend=";

struct Profile {
  std::string_view name;
  std::initializer_list<std::string_view> allowedModules;
  int64_t timeoutSec;
  int64_t maxSteps;
};

constexpr int64_t kDefaultTimeoutSec = 180;
constexpr int64_t kDefaultMaxSteps = 8;

const Profile kProfiles[] = {
    {"ops_verify", {"project", "harness", "pty", "trace"}, 300, 10},
    {"project_triage", {"project", "dashboards", "trace", "journal", "briefing"}, 240, 10},
    {"research_brief", {"knowledge", "wikipedia", "websearch", "rss", "library", "docparse"}, 180, 8},
    {"document_extract", {"library", "docparse", "vision", "ui2json"}, 180, 8},
    {"code_review_readonly", {"project", "gh", "fs-walk", "docparse", "harness"}, 300, 12},
};
const Profile kGeneralProfile = {"", {"project"}, kDefaultTimeoutSec, kDefaultMaxSteps};

// A whole number at the start of the word: blanks before it skipped, a sign
// accepted, anything after its digits ignored. Empty when the word does not
// begin with a number or the number does not fit.
std::optional<int64_t> leadingInteger(const std::string& word) {
  const char* begin = word.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r' || *begin == '\v' || *begin == '\f') {
    ++begin;
  }
  // strtoll would also accept "0x" prefixes and blanks after the sign; only
  // plain decimal digits count here.
  const char* digits = begin + ((*begin == '+' || *begin == '-') ? 1 : 0);
  if (*digits < '0' || *digits > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(begin, &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(n);
}

}  // namespace

boost::json::object subCLIProfileParams(std::string_view profile, std::string_view task) {
  const Profile* row = &kGeneralProfile;
  for (const Profile& p : kProfiles) {
    if (p.name == profile) row = &p;
  }
  boost::json::array modules;
  for (std::string_view m : row->allowedModules) modules.emplace_back(m);
  boost::json::object params;
  params["task"] = task;
  params["timeout_sec"] = row->timeoutSec;
  params["max_steps"] = row->maxSteps;
  params["allowed_modules"] = std::move(modules);
  return params;
}

TaskAndBackend splitOptionalBackend(const Args& words) {
  if (words.size() >= 2 && words[0].starts_with(kBackendOption)) {
    return {base::joinStrings(Args(words.begin() + 1, words.end()), " "),
            base::trimmed(std::string_view(words[0]).substr(kBackendOption.size()))};
  }
  return {base::joinStrings(words, " "), ""};
}

base::Status spawnSubCLI(const appContext& ctx, std::string_view profile, std::string_view task,
                         std::string_view backend, std::ostream& out) {
  boost::json::object params = subCLIProfileParams(profile, task);
  if (!backend.empty()) params["backend"] = backend;
  return callMCPTool(ctx, kModule, "SubCLISpawn", params, out);
}

namespace {

base::Status subCLI(const appContext& ctx, const Args& args, std::ostream& out) {
  if (args.empty()) {
    return fail(
        "usage: plr subcli profiles | spawn <profile> <task> | result <job_id> [wait_sec] | "
        "mcp <list|status|open|tools|call> ...");
  }
  const std::string& sub = args[0];
  if (sub == "profiles") return callMCPTool(ctx, kModule, "SubCLIProfiles", {}, out);
  if (sub == "spawn") {
    if (args.size() < 3) return fail("usage: plr subcli spawn <profile> <task>");
    const TaskAndBackend tb = splitOptionalBackend(Args(args.begin() + 2, args.end()));
    return spawnSubCLI(ctx, args[1], tb.task, tb.backend, out);
  }
  if (sub == "result") {
    if (args.size() < 2 || args.size() > 3) return fail("usage: plr subcli result <job_id> [wait_sec]");
    int64_t waitSec = 0;
    if (args.size() == 3) {
      const std::optional<int64_t> n = leadingInteger(args[2]);
      if (!n) return base::failf("invalid wait_sec {}", base::quote(args[2]));
      waitSec = *n;
    }
    return callMCPTool(ctx, kModule, "SubCLIResult", {{"job_id", args[1]}, {"wait_sec", waitSec}}, out);
  }
  if (sub == "mcp") {
    if (args.size() < 2) return fail("usage: plr subcli mcp <list|status|open|tools|call> ...");
    return cmdMCP(ctx, Args(args.begin() + 1, args.end()), out);
  }
  return base::failf("unknown subcli command {}", base::quote(sub));
}

}  // namespace

base::Status cmdSubCLI(const appContext& ctx, const Args& args, std::ostream& out) {
  return interruptible(ctx, [&](const appContext& c) { return subCLI(c, args, out); });
}

}  // namespace plr::cli
