/*
 * Works out which directories and files a run uses, and loads the event store and the model policy
 * into one appContext. loadContext drives the other resolvers, which look at the environment first
 * and then at fixed fallbacks. A store or policy that cannot be loaded stops it, while an
 * unresolved host home or install root is passed on as an empty string.
 */
#include "cli/context.h"

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace plr::cli {

namespace {

const std::string kModelPolicyRel = platform::joinPath({"configs", "model_policy.json"});
const std::string kSentinelRulesRel = platform::joinPath({"configs", "sentinel_rules.json"});

}  // namespace

// Empty entries are skipped because an unset environment variable arrives as one. A directory
// counts as existing too.
std::string firstExisting(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (!p.empty() && platform::statKind(p) != platform::FileKind::kMissing) return p;
  }
  return {};
}

// Whatever exists and is not a directory counts, so a device or a pipe passes as well.
bool fileExists(const std::string& path) {
  if (base::trimSpace(path).empty()) return false;
  const platform::FileKind kind = platform::statKind(path);
  return kind != platform::FileKind::kMissing && kind != platform::FileKind::kDirectory;
}

bool dirExists(const std::string& path) { return platform::statKind(path) == platform::FileKind::kDirectory; }

bool commandAvailable(const std::string& name) { return !platform::lookPath(name).empty(); }

// Environment values are taken as they stand, with no check that the directory exists.
std::string resolveHostHome() {
  if (std::string v = base::envValue("SOLVANE_OS_HOST_HOME"); !v.empty()) return v;
  if (std::string v = base::envValue("SOLVANE_OS_HOME"); !v.empty()) return v;
  if (std::string profile = platform::profileDir(); !profile.empty()) return platform::joinPath({profile, ".solvane-os"});
  return {};
}

std::string resolveInstallRoot() {
  if (std::string v = base::envValue("SOLVANE_OS_V3_INSTALL_ROOT"); !v.empty()) {
    auto abs = platform::absPath(v);
    return platform::cleanPath(abs ? *abs : v);
  }
  auto exe = platform::executablePath();
  if (!exe) return {};
  // Links are followed so that a link to the program leads to its real directory:
  // /usr/local/bin/plr pointing at /opt/plr/plr gives /opt/plr.
  auto resolved = platform::realPath(*exe);
  return platform::dirName(resolved ? *resolved : *exe);
}

// For home /srv/a/b the last candidate is /srv/configs/model_policy.json. An environment path that
// does not exist is passed over, and when nothing is found the relative path is returned, so the
// load error has a path to name.
std::string modelPolicyPath(const std::string& home) {
  std::string found = firstExisting({base::envValue("SOLVANE_OS_V3_MODEL_POLICY"), kModelPolicyRel,
                                     platform::joinPath({platform::dirName(platform::dirName(home)), kModelPolicyRel})});
  return found.empty() ? kModelPolicyRel : found;
}

std::string sentinelRulesPath() {
  std::string found = firstExisting({base::envValue("SOLVANE_OS_V3_SENTINEL_RULES"), kSentinelRulesRel});
  return found.empty() ? kSentinelRulesRel : found;
}

base::Result<appContext> loadContext() {
  std::string home = base::envValue("SOLVANE_OS_V3_HOME");
  if (home.empty()) {
    const std::string profile = platform::profileDir();
    if (profile.empty()) return base::fail("cannot resolve SOLVANE_OS_V3_HOME");
    home = platform::joinPath({profile, ".pelloran-solvane-os-v3"});
  }
  auto store = events::Store::New(home);
  if (!store) return base::fail(store.error());
  const std::string policyPath = modelPolicyPath(home);
  auto policy = models::Load(policyPath);
  if (!policy) return base::fail(base::wrapf(policy.error(), "load model policy {}", policyPath));
  appContext ctx;
  ctx.home = home;
  // Copies of the context share this one store and the one policy below, and cannot change them
  // through these pointers.
  ctx.eventStore = std::make_shared<const events::Store>(std::move(*store));
  ctx.modelPolicy = std::make_shared<const models::Policy>(std::move(*policy));
  ctx.sentinelPath = sentinelRulesPath();
  ctx.hostHome = resolveHostHome();
  ctx.installRoot = resolveInstallRoot();
  return ctx;
}

}  // namespace plr::cli
