/*
 * Finds the directories and files a command works with and gathers them into one appContext.
 * loadContext settles the home first, because both the event store and the model policy candidates
 * are derived from it, and fails if the home, store or policy cannot be had. The sentinel path,
 * host home and install root are stored as found, without a check. Environment variables come
 * first in these lookups, and the configs paths are relative, so the working directory matters
 * too.
 */
#include "ops/context.h"

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace plr::ops {

namespace {

const std::string kModelPolicyRel = platform::joinPath({"configs", "model_policy.json"});
const std::string kSentinelRulesRel = platform::joinPath({"configs", "sentinel_rules.json"});

}  // namespace

std::vector<std::string> cliShellEnv() {
  return {"SOLVANE_OS_CLI_SHELL=powershell", "SOLVANE_OS_CLI_ENCODING=utf-8", "SOLVANE_OS_WINDOWS_SHELL=powershell"};
}

// Earlier paths win. Empty entries are skipped, so the value of an unset variable can be passed in
// directly. A directory counts as existing here, unlike in fileExists.
std::string firstExisting(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (!p.empty() && platform::statKind(p) != platform::FileKind::kMissing) return p;
  }
  return {};
}

bool fileExists(const std::string& path) {
  if (base::trimSpace(path).empty()) return false;
  const platform::FileKind kind = platform::statKind(path);
  return kind != platform::FileKind::kMissing && kind != platform::FileKind::kDirectory;
}

bool dirExists(const std::string& path) { return platform::statKind(path) == platform::FileKind::kDirectory; }

bool commandAvailable(const std::string& name) { return !platform::lookPath(name).empty(); }

std::vector<PrivatePlace> privatePlaces(const appContext& ctx) {
  std::vector<PrivatePlace> places;
  if (!ctx.home.empty()) {
    places.push_back({ctx.home, false});
    // The store is asked for its runs directory when there is one; a context without a store falls
    // back to runs under the home.
    places.push_back({ctx.eventStore ? ctx.eventStore->runsDir() : platform::joinPath({ctx.home, "runs"}), true});
    // The bridge's automation mode file.
    places.push_back({platform::joinPath({ctx.home, "config"}), true});
    places.push_back({platform::joinPath({ctx.home, kHistoryFileName}), false});
  }
  if (!ctx.hostHome.empty()) {
    places.push_back({ctx.hostHome, false});
    // Module process records and logs, the Telegram service's PID file.
    places.push_back({platform::joinPath({ctx.hostHome, "run"}), true});
    // Module standard error logs, the Telegram service's log.
    places.push_back({platform::joinPath({ctx.hostHome, "logs"}), true});
  }
  return places;
}

// An empty result means neither variable is set and there is no profile directory; privatePlaces
// then lists nothing for the host home.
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
  // Links are followed, so starting the program through a symbolic link gives the directory of the
  // real executable. If that fails, the unresolved path serves.
  auto resolved = platform::realPath(*exe);
  return platform::dirName(resolved ? *resolved : *exe);
}

std::vector<std::string> modelPolicyCandidates(const std::string& home) {
  // The home as a person types it ("h/", "h/.", ".plrhome") must lead to
  // the same grandparent as its plain absolute form.
  auto absHome = platform::absPath(home);
  const std::string cleanHome = absHome ? *absHome : platform::cleanPath(home);
  // For the home /w/a/h the last candidate is /w/configs/model_policy.json. The first entry is
  // empty when the variable is unset, and callers have to skip it.
  return {base::envValue("SOLVANE_OS_V3_MODEL_POLICY"), kModelPolicyRel,
          platform::joinPath({platform::dirName(platform::dirName(cleanHome)), kModelPolicyRel})};
}

std::string modelPolicyPath(const std::string& home) {
  std::string found = firstExisting(modelPolicyCandidates(home));
  // The fallback gives Load a path to fail on and the error a file name to show.
  return found.empty() ? kModelPolicyRel : found;
}

std::string installedModelPolicy() {
  auto exe = platform::executablePath();
  if (!exe) return {};
  auto real = platform::realPath(*exe);
  // An executable at /usr/local/bin/plr leads to /usr/local/share/plr/configs/model_policy.json.
  const std::string path = platform::joinPath(
      {platform::dirName(platform::dirName(real ? *real : *exe)), "share", "plr", kModelPolicyRel});
  return fileExists(path) ? path : std::string();
}

std::string modelPolicyHint() {
  // An unresolved home does not stop the hint; the candidates are then built from an empty string.
  auto home = resolveHome();
  std::string searched;
  for (const std::string& candidate : modelPolicyCandidates(home ? *home : std::string())) {
    if (candidate.empty()) continue;
    // Made absolute so that the person sees which working directory the relative candidate was
    // looked for in.
    auto abs = platform::absPath(candidate);
    if (!searched.empty()) searched += ", ";
    searched += abs ? *abs : candidate;
  }
  std::string hint = "hint: set SOLVANE_OS_V3_MODEL_POLICY to a model policy file; searched " + searched;
  if (const std::string installed = installedModelPolicy(); !installed.empty()) {
    hint += "; the installed default is " + installed;
  }
  return hint;
}

std::string sentinelRulesPath() {
  std::string found = firstExisting({base::envValue("SOLVANE_OS_V3_SENTINEL_RULES"), kSentinelRulesRel});
  return found.empty() ? kSentinelRulesRel : found;
}

base::Result<std::string> resolveHome() {
  if (std::string home = base::envValue("SOLVANE_OS_V3_HOME"); !home.empty()) return home;
  const std::string profile = platform::profileDir();
  if (profile.empty()) return base::fail("cannot resolve SOLVANE_OS_V3_HOME");
  return platform::joinPath({profile, ".pelloran-solvane-os-v3"});
}

base::Result<appContext> loadContext() {
  auto resolved = resolveHome();
  if (!resolved) return base::fail(resolved.error());
  const std::string home = *resolved;
  auto store = events::Store::New(home);
  if (!store) return base::fail(store.error());
  // Kept apart from the path, because modelPolicyPath returns a fallback even when nothing exists.
  // Only that case gets the missing tag; a policy that exists but fails to load is reported
  // without it.
  const bool policyFound = !firstExisting(modelPolicyCandidates(home)).empty();
  const std::string policyPath = modelPolicyPath(home);
  auto policy = models::Load(policyPath);
  if (!policy) {
    // The refusal names the file and the fix already.
    if (policy.error().hasTag(platform::kNotOwnFileTag)) return base::fail(policy.error());
    base::Error err = base::wrapf(policy.error(), "load model policy {}", policyPath);
    if (!policyFound) err.withTag(kModelPolicyMissingTag);
    return base::fail(std::move(err));
  }
  appContext ctx;
  ctx.home = home;
  // Copies of the context share this one store, and the policy below, through pointers to const.
  // The local results are moved from here on and must not be read again.
  ctx.eventStore = std::make_shared<const events::Store>(std::move(*store));
  ctx.modelPolicy = std::make_shared<const models::Policy>(std::move(*policy));
  ctx.sentinelPath = sentinelRulesPath();
  ctx.hostHome = resolveHostHome();
  ctx.installRoot = resolveInstallRoot();
  return ctx;
}

}  // namespace plr::ops
