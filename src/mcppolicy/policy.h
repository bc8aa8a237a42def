// Whether a tool call may run at once or must wait for a person's approval.
//
// A call is reduced to one action name from a small vocabulary, taken from
// the tool's name and, failing that, from a few argument keys; a module's
// approval actions are matched against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcpregistry/registry.h"

namespace plr::mcppolicy {

inline constexpr std::string_view kApprovalReason = "MCP call requires human approval before execution.";
// The action of a call that nothing more specific describes.
inline constexpr std::string_view kGenericAction = "mcp_call";

struct Decision {
  bool allowed = false;
  // Always the opposite of allowed.
  bool requiresApproval = false;
  std::string action;
  // kApprovalReason when approval is required, else empty.
  std::string reason;

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The action of a call: from words in the lower-cased tool name, then from
// the "force" and "mode" keys of a JSON-object argument text.
std::string actionForTool(std::string_view tool, std::string_view rawArgs);

// Whether an approval list covers the action: an exact entry or "*" does;
// with neither, only the generic action is covered.
bool actionMatches(const std::vector<std::string>& approvalActions, std::string_view action);

Decision Decide(std::string_view tool, std::string_view rawArgs, const mcpregistry::Module& module);

}  // namespace plr::mcppolicy
