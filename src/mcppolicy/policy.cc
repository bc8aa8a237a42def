/*
 * Reduces an MCP tool call to one action name and decides from the module's approval settings
 * whether it may run at once. Decide trims the tool name and passes it to actionForTool, which
 * reads the arguments only when no word in the name matches. The result is then checked with
 * actionMatches against the module's list.
 */
#include "mcppolicy/policy.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/unicode_case.h"

namespace plr::mcppolicy {

namespace {

bool containsAny(std::string_view s, const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(), [s](std::string_view w) { return s.find(w) != s.npos; });
}

std::string actionFromArgs(std::string_view rawArgs) {
  if (rawArgs.empty()) return std::string(kGenericAction);
  auto parsed = base::parseJson(rawArgs);
  if (!parsed || !parsed->is_object()) return std::string(kGenericAction);
  const base::json::object& args = parsed->get_object();
  // Only a JSON true counts; a false, a number or a string falls through to the "mode" check.
  if (const auto* force = args.if_contains("force"); force != nullptr && force->is_bool() && force->get_bool()) {
    return "force_operation";
  }
  if (const auto* mode = args.if_contains("mode"); mode != nullptr && mode->is_string()) {
    if (base::toLowerUnicode(mode->get_string()).find("write") != std::string::npos) return "write_files";
  }
  return std::string(kGenericAction);
}

}  // namespace

std::string actionForTool(std::string_view tool, std::string_view rawArgs) {
  static const std::pair<std::vector<std::string_view>, std::string_view> kWords[] = {
      {{"delete"}, "delete_files"},
      {{"write", "save", "move"}, "write_files"},
      {{"shell", "exec", "command"}, "run_shell"},
      {{"send"}, "send_message"},
      {{"secret", "keybox"}, "write_secret"},
      {{"workflow", "run"}, "run_workflow"},
  };
  const std::string name = base::toLowerUnicode(tool);
  // Rows are tried from the top, wherever the word stands in the name: run_secret_shell gives
  // run_shell, because the shell row comes before those for secret and run.
  for (const auto& [words, action] : kWords) {
    if (containsAny(name, words)) return std::string(action);
  }
  return actionFromArgs(rawArgs);
}

bool actionMatches(const std::vector<std::string>& approvalActions, std::string_view action) {
  for (const std::string& a : approvalActions) {
    if (a == action || a == "*") return true;
  }
  // A list that names no matching action still covers calls that nothing
  // more specific describes.
  return action == kGenericAction;
}

Decision Decide(std::string_view tool, std::string_view rawArgs, const mcpregistry::Module& module) {
  Decision d;
  d.action = actionForTool(base::trimSpace(tool), rawArgs);
  // The empty list is ruled out first because actionMatches covers the generic action even with no
  // entries, which would hold unclassified calls of a module that asks for no approval.
  const bool required =
      module.requiresApproval || (!module.approvalActions.empty() && actionMatches(module.approvalActions, d.action));
  d.allowed = !required;
  d.requiresApproval = required;
  if (required) d.reason = std::string(kApprovalReason);
  return d;
}

}  // namespace plr::mcppolicy
