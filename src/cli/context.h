// The application context every command works on: built once per process,
// read-only afterwards.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "events/store.h"
#include "mcp/context.h"
#include "models/policy.h"

namespace plr::cli {

struct appContext {
  std::string home;
  std::string hostHome;
  std::string installRoot;
  std::shared_ptr<const events::Store> eventStore;
  std::shared_ptr<const models::Policy> modelPolicy;
  std::string sentinelPath;
  // Module calls run under this context. It never ends, except inside
  // interruptible(), where an interruption of the program ends it.
  mcp::Context work;
};

using Args = std::vector<std::string>;

base::Result<appContext> loadContext();
// The model policy file for a home: the environment's path, configs/ in the
// working directory, or configs/ under the home's grandparent.
std::string modelPolicyPath(const std::string& home);
std::string sentinelRulesPath();
std::string resolveHostHome();
std::string resolveInstallRoot();

// Small probes several commands share.
std::string firstExisting(const std::vector<std::string>& paths);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
bool commandAvailable(const std::string& name);

}  // namespace plr::cli
