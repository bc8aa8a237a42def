/*
 * Turns a profile name into job parameters by looking it up in a fixed table, with a general row
 * for names the table lacks.
 */
#include "ops/subcli.h"

#include <boost/json/array.hpp>
#include <cstdint>
#include <initializer_list>

namespace plr::ops {

namespace {

struct Profile {
  std::string_view name;
  // The list does not own its elements; they live as long as the namespace-scope rows below, so a
  // Profile built in a function must not outlive it.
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

}  // namespace

boost::json::object subCLIProfileParams(std::string_view profile, std::string_view task) {
  const Profile* row = &kGeneralProfile;
  for (const Profile& p : kProfiles) {
    // The scan runs to the end, so a repeated name would take its last row. "research_brief" gives
    // 180 seconds, 8 steps and six modules; an unknown name keeps the same limits but only
    // "project".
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

}  // namespace plr::ops
