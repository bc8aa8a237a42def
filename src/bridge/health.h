// The quick health report of the installation: named checks, each passed or
// failed with a short note, and a score from 0 to 100. Every report is
// recorded in the run "health", together with the gateway's one-sentence
// risk summary when a health route is configured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/http_types.h"

namespace plr::bridge {

class bridgeServer;

struct healthCheck {
  std::string Name;
  bool OK = false;
  std::string Note;

  friend bool operator==(const healthCheck&, const healthCheck&) = default;
};

struct healthReport {
  std::vector<healthCheck> Checks;
  int64_t Score = 0;
  std::string Tier;
  std::string Time;
};

// Evaluates the checks, asks the gateway when the health route exists, and
// appends the "health.checked" event. Never fails: a probe that fails is a
// failed check.
healthReport computeHealthReport(const bridgeServer& s);
// {"checks", "score", "tier", "time"}, indented, without a final line feed.
std::string encodeHealthReport(const healthReport& report);

// GET or POST; a POST body is not read.
Response handleHealthCheck(const bridgeServer& s, const Request& r);

}  // namespace plr::bridge
