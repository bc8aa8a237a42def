// Which tool modules exist on this machine and what is known about each.
//
// Modules come from two places: the entries of an optional JSON registry file
// named by SOLVANE_OS_MODULE_REGISTRY, and executables named
// "solvane-mcp-<name>" in a fixed list of directories. Every entry is
// completed with defaults inferred from its name. Nothing is cached: every
// call lists the directories and reads the registry file afresh, and nothing
// is ever written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plr::mcpregistry {

// One discovered module. A plain value: callers get copies and may change
// them freely.
struct Module {
  // Short name: the executable's file name less "solvane-mcp-" and ".exe",
  // or the registry key less that prefix.
  std::string name;
  // The directory joined with the full file name, or the registry's
  // binary_path exactly as written there.
  std::string binaryPath;
  // The directory the executable was found in, or the registry file's path.
  std::string source;
  std::string description;
  std::string category;
  std::vector<std::string> modes;
  // Every tool call needs a person's approval first.
  bool requiresApproval = false;
  std::vector<std::string> approvalActions;
  std::string uiKind;
  std::string uiTokenPolicy;
  // Arguments used only for background starts.
  std::vector<std::string> startArgs;
  // Address of the module's interface; may hold the "{nonce}" placeholder.
  std::string openURL;
  // Extra environment used only for background starts.
  std::map<std::string, std::string> env;
  // The module's own time limits as the registry wrote them (raw JSON text,
  // empty when absent); checked where they are used, so that a bad value
  // costs only that value (mcp::moduleLimit).
  std::string requestTimeoutSec;
  std::string initTimeoutSec;

  friend bool operator==(const Module&, const Module&) = default;
};

// The JSON object of a module: fields in declared order with name,
// binary_path and source always present and every other field left out
// when empty (requires_approval when false); env with its keys sorted.
void writeModule(base::JsonWriter& w, const Module& m);

// Every module, sorted by name in byte order. home is the application home
// (may be empty). Nothing that goes wrong while looking makes this fail: a
// missing directory or a bad registry file just contributes nothing.
base::Result<std::vector<Module>> Discover(const std::string& home);

struct FindResult {
  Module module;  // empty when not found
  bool found = false;
};

// The module whose name equals the requested one exactly (case-sensitive),
// after trimming it and removing one leading "solvane-mcp-". Performs a full
// discovery.
base::Result<FindResult> Find(const std::string& home, std::string_view name);

// ---- the steps of discovery, exposed for tests and diagnostics ----

inline constexpr std::string_view kModulePrefix = "solvane-mcp-";
// The name without one leading "solvane-mcp-".
inline std::string_view withoutModulePrefix(std::string_view name) {
  return name.starts_with(kModulePrefix) ? name.substr(kModulePrefix.size()) : name;
}

// The directories searched for module executables, in precedence order;
// none is checked for existence.
std::vector<std::string> candidateDirs(const std::string& home);

// The modules of a registry file, completed with defaults; empty when the
// file cannot be read or is not of the expected shape.
std::vector<Module> readRegistry(const std::string& path);

// The module name of a directory entry, or false when the file name is not a
// module executable's. Directories are rejected by the caller.
bool moduleNameFromFile(std::string_view fileName, std::string& name);

// Fills the empty fields of m from its name.
Module withDefaults(Module m);
std::string inferCategory(std::string_view name);
std::vector<std::string> inferApprovalActions(std::string_view name);

}  // namespace plr::mcpregistry
