/*
 * Shows one held call, asks the person about it and carries the answer out. decideInPlace prints
 * the call and repeats its question until an answer settles it; "always" first writes a rule
 * through allowRuleEntry and appendRule, then joins "once" in runOnce. The approval shown is a
 * snapshot, so another decision may arrive while the person thinks. The approval service reports
 * that as a conflict on grant or denial, and it ends as kDecidedElsewhere, not as an error.
 */
#include "cli/decide_in_place.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "approvals/rules.h"
#include "approvals/service.h"
#include "base/display.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time.h"
#include "cli/approval_commands.h"
#include "cli/display.h"
#include "cli/mcp_commands.h"
#include "ops/secrets.h"
#include "ops/tool_calls.h"
#include "platform/platform.h"

namespace plr::cli {

namespace json = boost::json;
using base::fail;

namespace {

// Trims, then lowers ASCII letters only, so " Y " matches "y" whatever the locale.
std::string lowered(std::string_view s) {
  std::string out(base::trimSpace(s));
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A decision refused because another came first: the person is told, and
// nothing else happens.
bool decidedElsewhere(const base::Error& e) { return e.hasTag(approvals::kTagConflict); }

// Grants the approval (only while pending) and runs the call once.
base::Result<InPlace> runOnce(const ops::appContext& ctx, std::string_view id, std::ostream& out) {
  // The grant comes before the call and is not taken back here if the call then fails.
  if (auto st = approvals::NewService(ctx.eventStore).ApprovePending(id); !st) {
    if (!decidedElsewhere(st.error())) return fail(st.error());
    out << "decided elsewhere first: " << shownField(st.error().message(), showsOnTerminal(out)) << '\n';
    return InPlace::kDecidedElsewhere;
  }
  out << "approved " << id << '\n';
  // The call may take long, so the grant is made visible before it starts.
  out.flush();
  // A placeholder the lambda replaces. The lambda returns success even when the call fails, which
  // keeps an error of interruptible itself apart from the call's error; both are checked below.
  base::Result<ops::ToolCallOutcome> outcome = fail("not run");
  auto st = interruptible(ctx, [&](const ops::appContext& c) -> base::Status {
    // Uses c, not ctx: the context handed in by interruptible is the one an interruption ends.
    outcome = ops::resumeMCPCall(c, id);
    return {};
  });
  if (!st) return fail(st.error());
  if (!outcome) return fail(outcome.error());
  // A tool that ran and reported an error still counts as kRan; isError only affects the printing.
  printToolLines(ctx, outcome->lines, outcome->isError, out);
  return InPlace::kRan;
}

}  // namespace

// Masking comes before the cut to 200, because a secret cut in half might no longer be recognized.
std::string argumentsShownInPlace(const ops::appContext& ctx, const approvals::Approval& a) {
  // The one place the prompt shows arguments, with their secrets masked as
  // every other view masks them.
  return approvals::preview(ops::SecretMasker(ctx).approval(a), 200);
}

base::Result<std::string> allowRuleEntry(std::string_view module, std::string_view tool, std::string_view note) {
  for (const auto& [what, name] : {std::pair{"module", module}, std::pair{"tool", tool}}) {
    // Comparing sizes after trimming finds white space at either end: " read" shrinks from 5 to 4
    // and is refused. The module is checked first, so its error wins when both names are bad.
    const bool unsafe = name.empty() || base::trimSpace(name).size() != name.size() ||
                        base::findControl(name) != std::string::npos ||
                        name.find_first_of("*?[]{}\\") != std::string_view::npos;
    if (unsafe) {
      return base::failf("the {} name {} holds characters a rule cannot name exactly; no rule was written", what,
                         base::quote(name));
    }
  }
  json::object entry;
  entry["module"] = module;
  entry["tool"] = tool;
  entry["decision"] = "allow";
  entry["note"] = note;
  return json::serialize(entry);
}

// Reads the whole file, adds the entry in memory and replaces the file as the last step, so an
// earlier error leaves the rules as they were.
base::Status appendRule(const std::string& path, std::string_view entry) {
  auto text = platform::readFile(path);
  json::value doc = json::object{{"rules", json::array{}}};
  if (text) {
    auto parsed = base::parseJson(base::withoutBOM(*text));
    if (!parsed) return fail(parsed.error().wrap("approval rules " + path));
    doc = std::move(*parsed);
  } else if (!text.error().isNotFound()) {
    // Only a missing file starts from an empty list. Going on after another read error would
    // replace rules that could not be read.
    return fail(text.error().wrap("approval rules " + path));
  }
  // Points into doc, so doc must not be reassigned or moved until the entry has been added.
  json::value* list = doc.is_object() ? doc.get_object().if_contains("rules") : nullptr;
  if (list == nullptr || !list->is_array()) {
    return base::failf("approval rules {}: want an object with a \"rules\" list; no rule was written", path);
  }
  auto parsedEntry = base::parseJson(entry);
  if (!parsedEntry) return fail(parsedEntry.error());
  list->get_array().push_back(std::move(*parsedEntry));
  // The members keep the order the person wrote them in.
  const std::string written = indentJSONText(json::serialize(doc)) + "\n";
  // Checks the very text about to be written, older rules included, not just the new entry.
  if (auto check = approvals::parseRuleFile(written); !check) {
    return fail(check.error().wrap("approval rules " + path + ": the rule cannot be added; no rule was written"));
  }
  if (const std::string dir = platform::dirName(path); !dir.empty()) {
    if (auto st = platform::mkdirAll(dir, platform::kPrivateDirMode); !st) return fail(st.error());
  }
  return platform::replaceFile(path, written, platform::kPrivateFileMode);
}

base::Result<InPlace> decideInPlace(const ops::appContext& ctx, std::string_view id, const AskLine& ask,
                                    std::ostream& out) {
  auto found = approvals::Show(*ctx.eventStore, id);
  if (!found) return fail(found.error());
  const approvals::Approval& a = *found;
  const bool terminal = showsOnTerminal(out);
  auto field = [&](std::string_view s) { return shownField(s, terminal); };
  out << "  module      " << field(a.module) << '\n'
      << "  tool        " << field(a.tool) << '\n'
      << "  annotations " << field(annotationsText(a)) << '\n'
      << "  arguments   " << field(argumentsShownInPlace(ctx, a)) << '\n';
  // A zero time means no expiry, and the line is left out.
  if (!a.expiresAt.isZero()) {
    base::Timestamp at = a.expiresAt;
    // Shows the time in UTC: 12:00 at +02:00 reads as 10:00Z.
    at.offsetSeconds = 0;
    out << "  expires     " << base::formatRFC3339(at) << '\n';
  }
  const std::string question =
      "Run it? [y] once  [a] always allow " + field(a.tool) + " of " + field(a.module) + "  [n] deny  [l] later: ";
  while (true) {
    // ask may write its prompt somewhere other than out, so the details are pushed out before it.
    out.flush();
    const std::optional<std::string> answer = ask(question);
    // No answer counts as later, which leaves the approval pending.
    const std::string word = answer ? lowered(*answer) : "l";
    if (word == "y" || word == "yes") return runOnce(ctx, id, out);
    if (word == "n" || word == "no") {
      // Giving up at this prompt does not take the denial back; it is recorded with an empty
      // reason.
      const std::optional<std::string> reason = ask("Reason (optional): ");
      if (auto st = approvals::NewService(ctx.eventStore).Deny(id, reason.value_or("")); !st) {
        if (!decidedElsewhere(st.error())) return fail(st.error());
        out << "decided elsewhere first: " << field(st.error().message()) << '\n';
        return InPlace::kDecidedElsewhere;
      }
      out << "denied " << id << '\n';
      return InPlace::kDenied;
    }
    if (word == "a" || word == "always") {
      base::Timestamp now = base::Timestamp::fromUnixNanos(platform::nowUnixNanos());
      auto entry = allowRuleEntry(a.module, a.tool, "allowed in place at " + base::formatRFC3339(now));
      if (!entry) {
        out << field(entry.error().message()) << '\n';
        continue;
      }
      const std::string path = approvals::rulesPath(ctx.hostHome);
      out << "This rule will be added to " << field(path) << ":\n  " << field(*entry) << '\n';
      const std::optional<std::string> sure = ask("Add it and run the call? [y/n]: ");
      // Anything but y or yes returns to the main question with neither a rule nor a decision
      // made.
      if (!sure || (lowered(*sure) != "y" && lowered(*sure) != "yes")) {
        out << "no rule was written\n";
        continue;
      }
      // The rule is written before the grant, so it stays in force even if runOnce finds the call
      // decided elsewhere or the call fails. If writing fails, nothing is decided and the question
      // is asked again.
      if (auto st = appendRule(path, *entry); !st) {
        out << field(st.error().message()) << '\n';
        continue;
      }
      out << "rule added\n";
      return runOnce(ctx, id, out);
    }
    // An empty line also means later; an unknown word asks again.
    if (word == "l" || word == "later" || word.empty()) return InPlace::kLater;
    out << "Answer y, a, n or l.\n";
  }
}

}  // namespace plr::cli
