// The model policy pins the main agent's model and the module agents'
// tiers. Every command refuses to run unless it loads and validates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace plr::models {

struct MainAgentPolicy {
  std::string ID;
  std::string Model;
  bool Locked = false;
  std::string Profile;
  std::string ProfilePath;
  std::string DefaultLanguage;
  std::optional<std::vector<std::string>> Roles;
};

struct AgentPolicy {
  std::string AgentID;
  std::string ModelTier;
  std::string MCP;
  std::optional<std::vector<std::string>> AllowedActions;
};

struct Policy {
  int64_t SchemaVersion = 0;
  std::string ProviderSurface;
  MainAgentPolicy MainAgent;
  std::optional<std::map<std::string, AgentPolicy>> ModuleAgents;

  base::Status Validate() const;
};

base::Result<Policy> Load(const std::string& path);
// Decodes and validates a policy document.
base::Result<Policy> Parse(std::string_view text);
// The indented document with its final line feed.
std::string Encode(const Policy& p);

}  // namespace plr::models
