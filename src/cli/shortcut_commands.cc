/*
 * Turns a command word and its arguments into work on one MCP module. The public functions enter
 * interruptible, and the functions in the second unnamed namespace check the words, settle the
 * module and hand over to the shared MCP helpers. No state is kept between calls, and wrong words
 * come back as a failed status with a usage or unknown-command text before a helper is called.
 */
#include "cli/shortcut_commands.h"

#include <utility>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/mcp_commands.h"
#include "ops/tool_calls.h"

namespace plr::cli {

using base::fail;

namespace {

// The argument text of a call: the words after the tool, joined again when
// the shell split them; no words at all is the empty object.
std::string callArgText(const ops::Args& args, size_t first) {
  // Returning here also keeps args.begin() + first within range below. Words are joined by one
  // space, so "[1," and "2]" become "[1, 2]", and a run of spaces the shell split on comes back as
  // a single one.
  if (args.size() <= first) return "{}";
  return base::joinStrings(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(first), args.end()),
                           " ");
}

base::Status fsShortcut(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status keybox(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
base::Status shortcut(const ops::appContext& ctx, const std::string& word, std::string_view module,
                      const ops::Args& args, std::ostream& out);

}  // namespace

std::string_view fsAreaModule(std::string_view area) {
  // Several words share a module; the views point at string literals, so they stay valid after the
  // call.
  if (area == "walk" || area == "read" || area == "scan") return "fs-walk";
  if (area == "actions" || area == "write" || area == "mutate") return "fs-actions";
  return {};
}

base::Status cmdMCPShortcut(const ops::appContext& ctx, const std::string& word, std::string_view module,
                            const ops::Args& args, std::ostream& out) {
  // The work runs with the context interruptible hands in, not with the outer ctx.
  return interruptible(ctx, [&](const ops::appContext& c) { return shortcut(c, word, module, args, out); });
}

base::Status cmdFSShortcut(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  return interruptible(ctx, [&](const ops::appContext& c) { return fsShortcut(c, args, out); });
}

base::Status cmdKeybox(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  return interruptible(ctx, [&](const ops::appContext& c) { return keybox(c, args, out); });
}

namespace {

base::Status shortcut(const ops::appContext& ctx, const std::string& word, std::string_view module,
                      const ops::Args& args, std::ostream& out) {
  // Tested before the module check, because "fs" comes without a module and would be refused there
  // as unknown. It goes straight to fsShortcut, as cmdMCPShortcut has already entered
  // interruptible.
  if (word == "fs") return fsShortcut(ctx, args, out);
  if (module.empty()) return base::failf("unknown MCP shortcut {}", base::quote(word));
  if (args.empty()) return base::failf("usage: plr {} tools | call <tool> [json] | open | status", word);
  const std::string& sub = args[0];
  if (sub == "tools") {
    if (args.size() != 1) return base::failf("usage: plr {} tools", word);
    return printMCPTools(ctx, module, out);
  }
  if (sub == "call") {
    if (args.size() < 2) return base::failf("usage: plr {} call <tool> [json]", word);
    return callMCPToolJSON(ctx, module, args[1], callArgText(args, 2), out);
  }
  if (sub == "open") {
    if (args.size() != 1) return base::failf("usage: plr {} open", word);
    return cmdMCPOpen(ctx, module, out);
  }
  if (sub == "status") {
    if (args.size() != 1) return base::failf("usage: plr {} status", word);
    return cmdMCPStatus(ctx, module, out);
  }
  return base::failf("unknown {} command {}", word, base::quote(sub));
}

base::Status fsShortcut(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  const std::string_view module = args.empty() ? std::string_view() : fsAreaModule(args[0]);
  // Catches both no words and an unknown area word, so args[0] can be read from here on.
  if (module.empty()) return fail("usage: plr fs walk <tools|call> ... | actions <tools|call> ...");
  const std::string& area = args[0];
  if (args.size() == 1) return base::failf("usage: plr fs {} tools | call <tool> [json]", area);
  const std::string& sub = args[1];
  if (sub == "tools") {
    if (args.size() != 2) return base::failf("usage: plr fs {} tools", area);
    return printMCPTools(ctx, module, out);
  }
  if (sub == "call") {
    if (args.size() < 3) return base::failf("usage: plr fs {} call <tool> [json]", area);
    // The area word moves the positions on by one compared with shortcut: in "read call T [1]" the
    // tool is args[2], the text starts at index 3, and the module is fs-walk.
    return callMCPToolJSON(ctx, module, args[2], callArgText(args, 3), out);
  }
  return base::failf("unknown fs {} command {}", area, base::quote(sub));
}

// Works like shortcut with the module fixed, except that "open" and "status" end in the
// unknown-command failure.
base::Status keybox(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return fail("usage: plr keybox tools | call <tool> [json]");
  const std::string& sub = args[0];
  if (sub == "tools") {
    if (args.size() != 1) return fail("usage: plr keybox tools");
    return printMCPTools(ctx, "keybox", out);
  }
  if (sub == "call") {
    if (args.size() < 2) return fail("usage: plr keybox call <tool> [json]");
    return callMCPToolJSON(ctx, "keybox", args[1], callArgText(args, 2), out);
  }
  return base::failf("unknown keybox command {}", base::quote(sub));
}

}  // namespace

}  // namespace plr::cli
