// Which tool modules exist on this machine and what is known about each.
//
// Modules come from two places: the entries of an optional JSON registry file
// named by SOLVANE_OS_MODULE_REGISTRY, and executables named
// "solvane-mcp-<name>" in a fixed list of directories. Every entry is
// completed with defaults inferred from its name. Nothing is cached: every
// call lists the directories and reads the registry file afresh, and nothing
// is ever written.
//
// The registry file decides which calls wait for a person, so a file that is
// named but cannot be used is an error for every caller, never a file that
// contributes nothing: a broken setting must not let a call through that the
// setting was written to hold.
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
  // The arguments of its calls that are secrets, which views show masked
  // (see secrets.h): names of top-level arguments, or the one name "*" for
  // every argument. The registry's "secret_arguments" ("*" or a list of
  // names); empty when absent.
  std::vector<std::string> secretArguments;

  friend bool operator==(const Module&, const Module&) = default;
};

// The JSON object of a module: fields in declared order with name,
// binary_path and source always present and every other field left out
// when empty (requires_approval when false); env with its keys sorted.
void writeModule(base::JsonWriter& w, const Module& m);

// Every module, sorted by name in byte order. home is the application home
// (may be empty). A directory that is missing or cannot be listed just
// contributes nothing; a registry file that SOLVANE_OS_MODULE_REGISTRY names
// and that is missing, unreadable or malformed is an error
// "module registry <path>: <problem>" (see readRegistry).
base::Result<std::vector<Module>> Discover(const std::string& home);

struct FindResult {
  Module module;  // empty when not found
  bool found = false;
};

// The module whose name equals the requested one exactly (case-sensitive),
// after trimming it and removing one leading "solvane-mcp-". Performs a full
// discovery, and fails when it does.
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

// What a registry file holds.
struct RegistryFile {
  // Entries with a binary_path, completed with defaults.
  std::vector<Module> modules;
  // Entries without one: only name, requiresApproval, approvalActions and
  // secretArguments are set. Each adds its approval keys and secret
  // arguments to every discovered module whose name equals it without
  // regard to letter case (withApprovalKeys).
  std::vector<Module> approvalOverlays;
};

// Reads a registry file. Every problem is an error
// "module registry <path>: <problem>": a missing file ("SOLVANE_OS_MODULE_REGISTRY
// names a file that does not exist"; only called for a file the setting
// names), a read error, text that is not JSON, a top level that is not an
// object with an object "installed", an entry that is not an object
// ("entry "x" must be an object"), and a known key of the wrong type
// ("entry "x": "modes" must be a list of strings"; "entry "x":
// "secret_arguments" must be "*" or a list of strings"). Unknown keys, and the
// time limits (checked where they are used), cost nothing here. A file that
// someone but the user could have changed is refused first
// (platform::checkOwnFile: "refusing module registry <path>: ...").
base::Result<RegistryFile> readRegistry(const std::string& path);

// m with an overlay's approval keys added: requiresApproval can only become
// true, and the overlay's approval actions and secret arguments are
// appended where m lacks them. Nothing that needs approval before needs
// none after, and nothing masked before is shown after.
Module withApprovalKeys(Module m, const Module& overlay);

// Whether two module names are the same without regard to letter case (the
// simple Unicode lower-case mapping, code point by code point).
bool sameNameFolded(std::string_view a, std::string_view b);

// The module name of a directory entry, or false when the file name is not a
// module executable's. Directories are rejected by the caller.
bool moduleNameFromFile(std::string_view fileName, std::string& name);

// Fills the empty fields of m from its name. The name tables of
// inferCategory and inferApprovalActions match without regard to letter
// case, so that solvane-mcp-KeyBox is held like keybox.
Module withDefaults(Module m);
std::string inferCategory(std::string_view name);
std::vector<std::string> inferApprovalActions(std::string_view name);

}  // namespace plr::mcpregistry
