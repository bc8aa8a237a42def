// The application context every command works on: built once per process,
// read-only afterwards.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "events/store.h"
#include "mcp/client.h"
#include "models/policy.h"

namespace plr::ops {

// What the tool calls of one command came to beyond the lines it printed,
// for a caller that shows it in its own way (the terminal session).
struct CallReport {
  bool toolError = false;      // a tool answered with its error flag set
  std::string heldApprovalId;  // a call was held for this approval
};

struct appContext {
  std::string home;
  std::string hostHome;
  std::string installRoot;
  std::shared_ptr<const events::Store> eventStore;
  std::shared_ptr<const models::Policy> modelPolicy;
  std::string sentinelPath;
  // Module calls run under this context. It never ends, except inside
  // interruptible(), where an interruption of the program ends it.
  base::Context work;
  // Set for the commands of the terminal session, which goes on after each
  // of them: a command then must neither end the process nor leave it
  // unable to start further children.
  bool inSession = false;
  // Where the tool-call commands report what their calls came to; absent,
  // a tool's error is marked on standard error when that is a terminal.
  std::shared_ptr<CallReport> callReport;
  // A person at this terminal who can answer here (the terminal session
  // at a terminal, "plr mcp call --ask" at a terminal); null where nobody
  // can. Modules are told they may ask questions only where it is set.
  std::shared_ptr<mcp::Asker> person;
  // Where a module's progress and log messages show while its call runs;
  // null: only in the module's log.
  std::shared_ptr<mcp::Observer> callView;
};

using Args = std::vector<std::string>;

base::Result<appContext> loadContext();
// SOLVANE_OS_V3_HOME, else ".pelloran-solvane-os-v3" in the profile.
base::Result<std::string> resolveHome();
// The places the model policy file is looked for, in order: the
// environment's path (empty when unset), configs/ in the working directory,
// configs/ under the grandparent of the home made absolute and cleaned.
std::vector<std::string> modelPolicyCandidates(const std::string& home);
// The first of them that exists, else the relative configs/ path.
std::string modelPolicyPath(const std::string& home);
// Carried by loadContext's error when no candidate exists at all.
inline constexpr std::string_view kModelPolicyMissingTag = "model policy missing";
// One line for a person whose policy was not found: the variable to set,
// the places searched, and the installed default's path when there is one
// (<prefix>/share/plr/configs beside <prefix>/bin).
std::string modelPolicyHint();
std::string sentinelRulesPath();
std::string resolveHostHome();
std::string resolveInstallRoot();

// The terminal session's history file, in the home.
inline constexpr std::string_view kHistoryFileName = "tui_history";

// A place under the homes that holds what is the user's alone: run logs
// (a held call's arguments), process records and logs (a module interface's
// nonce), the session's history, service and automation state.
struct PrivatePlace {
  std::string path;
  bool below = false;  // everything under it too
};
// The home and the host home themselves, the home's runs/ and config/ and
// history, and the host home's run/ and logs/. Never the directories of
// module executables (<home>/bin), which must stay runnable.
std::vector<PrivatePlace> privatePlaces(const appContext& ctx);

// The environment entries that tell the interactive shell and every tool
// module process which shell and encoding they run under.
std::vector<std::string> cliShellEnv();

// Small probes several commands share.
std::string firstExisting(const std::vector<std::string>& paths);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
bool commandAvailable(const std::string& name);

}  // namespace plr::ops
