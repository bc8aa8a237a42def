#include "cli/approval_commands.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

#include "approvals/ledger.h"
#include "approvals/rules.h"
#include "approvals/service.h"
#include "base/display.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/display.h"
#include "cli/mcp_commands.h"
#include "mcppolicy/policy.h"
#include "ops/modules.h"
#include "ops/tool_calls.h"
#include "platform/dir_watch.h"
#include "platform/platform.h"
#include "mcp/annotations.h"
#include "ops/secrets.h"

namespace plr::cli {

using base::fail;
namespace json = boost::json;

namespace {

constexpr std::string_view kUsage =
    "usage: plr approvals [--wait | show <approval_id> [--reveal] | rules [--explain <module> <tool> [json] | --init]]";

// One tab-separated column: text that could break the line or the columns
// is shown quoted, with its escapes.
std::string cell(std::string_view s) {
  if (s.empty()) return "-";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return base::quote(s);
  }
  return std::string(s);
}

std::string utcSeconds(base::Timestamp t) {
  t.offsetSeconds = 0;
  return base::formatRFC3339(t);
}

std::string heldByText(const json::object& held) {
  const json::value* by = held.if_contains("decided_by");
  const std::string who = by != nullptr && by->is_string() ? std::string(by->get_string()) : "-";
  if (who != "rule") return who;
  std::string text = "rule";
  if (const json::value* i = held.if_contains("rule_index"); i != nullptr && i->is_int64()) {
    text += " " + std::to_string(i->get_int64());
  }
  if (const json::value* n = held.if_contains("rule_note");
      n != nullptr && n->is_string() && !n->get_string().empty()) {
    text += " (" + std::string(n->get_string()) + ")";
  }
  return text;
}

}  // namespace

std::string annotationsText(const approvals::Approval& a) {
  if (!a.toolLookedUp) return "- (not asked of the module: no rule needed them)";
  return mcp::annotationsFromClaims(a.annotations).describe() + " (" + std::string(mcp::kClaimsNote) + ")";
}

namespace {

// The pending approvals on out; then each run that could not be read on err,
// so one bad run hides no other, and an error when there was one.
base::Status listPending(const ops::appContext& ctx, std::ostream& out, std::ostream& err) {
  auto pending = approvals::Pending(*ctx.eventStore);
  if (!pending) return fail(pending.error());
  const ops::SecretMasker masker(ctx);
  for (const approvals::Approval& held : pending->approvals) {
    const approvals::Approval a = masker.approval(held);
    out << a.approvalId << '\t' << utcSeconds(a.requestedAt) << '\t' << cell(a.module) << '\t' << cell(a.tool) << '\t'
        << approvals::preview(a) << '\n';
  }
  if (pending->unreadable.empty()) return {};
  out.flush();
  for (const approvals::UnreadableRun& run : pending->unreadable) {
    // A run id is a directory name found on the disk: shown escaped.
    err << base::escapeControls("plr: run " + run.runId + ": " + run.error.message()) << '\n';
  }
  err.flush();
  const size_t n = pending->unreadable.size();
  return base::failf("approvals: {} {} could not be read; approvals held in {} are not listed", n,
                     n == 1 ? "run" : "runs", n == 1 ? "it" : "them");
}

// reveal: the arguments exactly as held, secrets and all, for the person
// deciding; otherwise with secret values masked.
base::Status show(const ops::appContext& ctx, std::string_view id, bool reveal, std::ostream& out) {
  auto found = approvals::Show(*ctx.eventStore, id);
  if (!found) return fail(found.error());
  const approvals::Approval a = reveal ? std::move(*found) : ops::SecretMasker(ctx).approval(std::move(*found));
  out << "approval_id " << a.approvalId << '\n';
  out << "run_id " << a.runId << '\n';
  out << "requested_at " << utcSeconds(a.requestedAt) << '\n';
  out << "action " << cell(a.action) << '\n';
  if (a.hasCall()) {
    out << "module " << cell(a.module) << '\n';
    out << "tool " << cell(a.tool) << '\n';
    // What the grant is for: the call runs only on this executable.
    if (a.pins.empty()) {
      out << "pinned - (held before calls were pinned)\n";
    } else {
      for (const char* key : {"binary_path", "binary_sha256", "entry_sha256", "tool_sha256"}) {
        const boost::json::value* v = a.pins.if_contains(key);
        if (v == nullptr && std::string_view(key) == "tool_sha256") continue;
        const std::string_view value = v != nullptr && v->is_string() ? std::string_view(v->get_string()) : "";
        out << "pinned_" << key << ' ' << cell(value) << '\n';
      }
    }
    out << "annotations " << cell(annotationsText(a)) << '\n';
  }
  out << "held_by " << cell(heldByText(a.heldBy)) << '\n';
  if (!a.message.empty()) out << "message " << cell(a.message) << '\n';
  out << "state " << a.state() << '\n';
  if (!a.expiresAt.isZero()) out << "expires_at " << utcSeconds(a.expiresAt) << '\n';
  for (const approvals::Decision& d : a.decisions) {
    out << "decision " << d.kind << ' ' << utcSeconds(d.at) << " by " << cell(d.decidedBy);
    if (!d.reason.empty()) out << ": " << cell(d.reason);
    out << '\n';
  }
  if (a.hasCall()) {
    out << "resumed " << a.resumed;
    if (a.resumed > 0) out << " (last at " << utcSeconds(a.lastResumedAt) << ")";
    out << '\n';
    if (!a.outcome.empty()) out << "outcome " << a.outcome << '\n';
    if (a.state() == "granted") out << "grant " << (a.grantUnused() ? "unused" : "used") << '\n';
    out << "arguments\n" << indentJSONText(a.argsText) << '\n';
  }
  return {};
}

// Waits until some approval is pending, then lists what is pending as
// listPending does. The runs directory is watched where the system can;
// elsewhere, and for runs it cannot watch, it is looked at every second.
base::Status waitPending(const ops::appContext& ctx, std::ostream& out, std::ostream& err) {
  const events::Store& store = *ctx.eventStore;
  std::unique_ptr<platform::DirWatch> watch;
  bool polling = false;
  auto watchAll = [&] {
    watch = platform::DirWatch::open(store.runsDir());
    polling = watch == nullptr;
    if (!watch) return;
    auto ids = store.RunIDs();
    if (!ids) {
      polling = true;
      return;
    }
    for (const std::string& id : *ids) {
      if (id.starts_with("run_") && !watch->watch(id)) polling = true;
    }
  };
  watchAll();
  auto lastLook = std::chrono::steady_clock::now();
  bool look = true;
  while (true) {
    if (look) {
      lastLook = std::chrono::steady_clock::now();
      auto pending = approvals::Pending(store);
      if (!pending) return fail(pending.error());
      if (!pending->approvals.empty() || !pending->unreadable.empty()) return listPending(ctx, out, err);
    }
    ctx.work.sleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (auto e = ctx.work.err()) return fail(std::move(*e));
    look = polling && std::chrono::steady_clock::now() - lastLook >= std::chrono::seconds(1);
    if (!watch) continue;
    platform::DirWatch::Changes changes = watch->take();
    if (changes.lost) {
      watchAll();
      look = true;
      continue;
    }
    for (const std::string& name : changes.entries) {
      if (name.starts_with("run_") && !watch->watch(name)) polling = true;
    }
    if (!changes.entries.empty() || !changes.changed.empty()) look = true;
  }
}

// Which rule decides the call and why, as the gate would decide it now.
base::Status explainRules(const ops::appContext& ctx, const ops::Args& words, std::ostream& out) {
  if (words.size() < 2) return fail(std::string(kUsage));
  auto set = approvals::loadRules(approvals::rulesPath(ctx.hostHome));
  if (!set) return fail(set.error());
  auto module = ops::findModule(ctx, words[0]);
  if (!module) return fail(module.error());
  const std::string& tool = words[1];
  auto raw = ops::toolArgumentsFromText(
      words.size() == 2 ? "{}" : base::joinStrings(ops::Args(words.begin() + 2, words.end()), " "));
  if (!raw) return fail(raw.error());
  const boost::json::value args = base::parseJson(*raw).value();
  approvals::CallFacts facts{.module = module->name, .tool = tool, .args = &args};
  const bool terminal = showsOnTerminal(out);
  out << "rules " << shownField(set->path, terminal);
  if (!set->present) out << " (not present: the gate decides alone)";
  out << '\n';
  out << "call " << shownField(module->name, terminal) << ' ' << shownField(tool, terminal) << ' '
      << shownField(*raw, terminal) << '\n';
  std::optional<mcp::ToolAnnotations> annotations;
  if (approvals::needsDescriptor(*set, facts)) {
    auto seen = ops::lookUpAnnotations(ctx, *module, tool);
    if (!seen) return fail(seen.error());
    annotations = seen->value_or(mcp::ToolAnnotations{});
    facts.annotations = &*annotations;
    out << "annotations "
        << shownField(annotations->describe() + " (" + std::string(mcp::kClaimsNote) + ")" +
                          (*seen ? "" : "; the module lists no such tool"),
                      terminal)
        << '\n';
  } else {
    out << "annotations - (not asked of the module: no rule needs them for this call)\n";
  }
  const auto verdicts = approvals::explainRules(*set, facts);
  for (size_t i = 0; i < verdicts.size(); ++i) {
    out << "rule " << (i + 1) << '\t' << approvals::decisionName(set->rules[i].Decision) << '\t'
        << (verdicts[i].matches ? "matches: " : "no match: ") << shownField(verdicts[i].why, terminal) << '\n';
  }
  const mcppolicy::Decision policy = mcppolicy::Decide(tool, *raw, *module);
  const approvals::Ruling ruling = approvals::ruleOn(*set, facts, policy.requiresApproval);
  const auto match = approvals::matchRule(*set, facts);
  const std::string_view outcome = ruling.refuse ? "refused" : ruling.hold ? "held for a person" : "runs at once";
  if (!match) {
    out << "decision policy: " << outcome << " (no rule matches; the module's approval policy "
        << (policy.requiresApproval ? "holds it" : "lets it through") << ")\n";
    return {};
  }
  out << "decision " << approvals::decisionName(match->rule->Decision) << " by rule " << match->index;
  if (!match->rule->Note.empty()) out << " (" << shownField(match->rule->Note, terminal) << ")";
  out << ": " << outcome;
  if (!match->over.empty()) out << "; " << match->over;
  out << '\n';
  return {};
}

// Writes the starter rules where the gate reads rules, never over a file.
base::Status initRules(const ops::appContext& ctx, std::ostream& out) {
  const std::string path = approvals::rulesPath(ctx.hostHome);
  if (const std::string dir = platform::dirName(path); !dir.empty()) {
    if (auto st = platform::mkdirAll(dir, platform::kPrivateDirMode); !st) return fail(st.error());
  }
  auto made = platform::createFile(path, approvals::starterRules(), platform::kPrivateFileMode);
  if (!made) return fail(base::wrapf(made.error(), "approval rules {}", path));
  if (!*made) return base::failf("approval rules {}: a file is there already; it was left as it is", path);
  out << "wrote " << path << '\n';
  out << approvals::starterRules();
  return {};
}

base::Status showRules(const ops::appContext& ctx, std::ostream& out) {
  auto set = approvals::loadRules(approvals::rulesPath(ctx.hostHome));
  if (!set) return fail(set.error());
  out << "rules " << set->path;
  if (!set->present) out << " (not present: the gate decides alone)";
  out << '\n';
  if (set->expireAfter) out << "expire_after " << set->expireAfter->count() << "s\n";
  for (size_t i = 0; i < set->rules.size(); ++i) {
    const approvals::Rule& r = set->rules[i];
    out << (i + 1) << '\t' << approvals::decisionName(r.Decision) << '\t' << r.Module << '\t' << r.Tool << '\t'
        << cell(r.Note);
    // Conditions beyond the names, when the rule has any, in a column of
    // their own.
    std::vector<std::string> when;
    for (const auto& [hint, value] : r.annotations) {
      when.push_back(std::string(mcp::hintName(hint)) + (value ? "=true" : "=false"));
    }
    for (const approvals::ArgumentCondition& c : r.arguments) when.push_back(c.path + "=" + c.pattern);
    if (!when.empty()) out << '\t' << cell("when " + base::joinStrings(when, ", "));
    out << '\n';
  }
  return {};
}

}  // namespace

std::string indentJSONText(std::string_view text) {
  std::string out;
  int depth = 0;
  bool inString = false, escaped = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        inString = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        size_t next = i + 1;
        while (next < text.size() &&
               (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) {
          ++next;
        }
        out.push_back(c);
        if (next < text.size() && text[next] == (c == '{' ? '}' : ']')) {
          out.push_back(text[next]);
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

base::Status cmdApprovals(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return listPending(ctx, out, std::cerr);
  if (args[0] == "--wait") {
    if (args.size() != 1) return fail(std::string(kUsage));
    return interruptible(ctx, [&](const ops::appContext& c) { return waitPending(c, out, std::cerr); });
  }
  if (args[0] == "show") {
    const bool reveal = std::find(args.begin() + 1, args.end(), "--reveal") != args.end();
    if (args.size() != (reveal ? 3u : 2u)) return fail(std::string(kUsage));
    const std::string& id = args[1] == "--reveal" ? args[2] : args[1];
    return show(ctx, id, reveal, out);
  }
  if (args[0] == "rules") {
    if (args.size() == 1) return showRules(ctx, out);
    if (args[1] == "--init" && args.size() == 2) return initRules(ctx, out);
    if (args[1] == "--explain") {
      const ops::Args words(args.begin() + 2, args.end());
      return interruptible(ctx, [&](const ops::appContext& c) { return explainRules(c, words, out); });
    }
    return fail(std::string(kUsage));
  }
  return base::failf("unknown approvals command {}", base::quote(args[0]));
}

base::Status cmdDeny(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  if (args.empty()) return fail("usage: plr deny <approval_id> [reason]");
  const std::string reason = base::joinStrings(ops::Args(args.begin() + 1, args.end()), " ");
  if (auto st = approvals::NewService(ctx.eventStore).Deny(args[0], reason); !st) return st;
  out << "denied " << args[0] << '\n';
  return {};
}

}  // namespace plr::cli
