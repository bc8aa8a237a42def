#include "cli/approval_commands.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <iostream>

#include "approvals/ledger.h"
#include "approvals/rules.h"
#include "approvals/service.h"
#include "base/display.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "ops/secrets.h"

namespace plr::cli {

using base::fail;
namespace json = boost::json;

namespace {

constexpr std::string_view kUsage = "usage: plr approvals [show <approval_id> [--reveal] | rules]";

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
      for (const char* key : {"binary_path", "binary_sha256", "entry_sha256"}) {
        const boost::json::value* v = a.pins.if_contains(key);
        const std::string_view value = v != nullptr && v->is_string() ? std::string_view(v->get_string()) : "";
        out << "pinned_" << key << ' ' << cell(value) << '\n';
      }
    }
  }
  out << "held_by " << cell(heldByText(a.heldBy)) << '\n';
  if (!a.message.empty()) out << "message " << cell(a.message) << '\n';
  out << "state " << a.state() << '\n';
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

base::Status showRules(const ops::appContext& ctx, std::ostream& out) {
  auto set = approvals::loadRules(approvals::rulesPath(ctx.hostHome));
  if (!set) return fail(set.error());
  out << "rules " << set->path;
  if (!set->present) out << " (not present: the gate decides alone)";
  out << '\n';
  for (size_t i = 0; i < set->rules.size(); ++i) {
    const approvals::Rule& r = set->rules[i];
    out << (i + 1) << '\t' << approvals::decisionName(r.Decision) << '\t' << r.Module << '\t' << r.Tool << '\t'
        << cell(r.Note) << '\n';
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
  if (args[0] == "show") {
    const bool reveal = std::find(args.begin() + 1, args.end(), "--reveal") != args.end();
    if (args.size() != (reveal ? 3u : 2u)) return fail(std::string(kUsage));
    const std::string& id = args[1] == "--reveal" ? args[2] : args[1];
    return show(ctx, id, reveal, out);
  }
  if (args[0] == "rules") {
    if (args.size() != 1) return fail(std::string(kUsage));
    return showRules(ctx, out);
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
