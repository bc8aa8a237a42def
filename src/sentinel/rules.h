// Sentinel rules: threshold rules on named metrics. This program only loads
// and checks them and records ticks; evaluation happens elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace plr::sentinel {

struct Rule {
  std::string ID;
  bool Enabled = false;
  std::string Metric;
  std::string Operator;
  double Threshold = 0;
  std::string Severity;
  bool WakeReActLoop = false;
  std::string Task;
};

struct Config {
  int64_t SchemaVersion = 0;
  int64_t IntervalSeconds = 0;
  std::vector<Rule> Rules;
};

base::Result<Config> Load(const std::string& path);
base::Result<Config> Parse(std::string_view text);

}  // namespace plr::sentinel
