// Deciding a held call where the person is: the call is shown (module, tool,
// what the module claims of it, arguments, what held it) and the person
// answers run once, always allow this tool of this module (a standing rule,
// shown before it is written), deny with a reason, or later.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "approvals/ledger.h"
#include "base/error.h"
#include "ops/context.h"

namespace plr::cli {

// Shows the prompt and reads one answer line; nothing when none came (the
// end of the input, Ctrl-C).
using AskLine = std::function<std::optional<std::string>(std::string_view prompt)>;

// How the decision went: "later" leaves the approval pending.
enum class InPlace { kRan, kDenied, kLater, kDecidedElsewhere };

// Asks about the held call of approvalId and carries the answer out: a grant
// (only while no one else has decided it) and the call's resume, whose lines
// are printed; a new allow rule first for "always"; a denial with the reason.
// When another decision came first, says so and leaves it be. The error is
// that of reading the approval or of the resumed call.
base::Result<InPlace> decideInPlace(const ops::appContext& ctx, std::string_view approvalId, const AskLine& ask,
                                    std::ostream& out);

// The arguments as the prompt shows them: one line, cut to a readable
// length. Secrets are masked here, before anything reaches the screen.
std::string argumentsShownInPlace(const ops::appContext& ctx, const approvals::Approval& a);

// The standing rule "always allow" adds for the tool of a module; an error
// when a name holds a character a pattern would read as more than itself
// (* ? [ ] { } \, control characters, white space at either end).
base::Result<std::string> allowRuleEntry(std::string_view module, std::string_view tool, std::string_view note);
// Appends the entry (allowRuleEntry's text) to the rules file at path,
// making the file when it is missing; the result must read as a rules file,
// or nothing is written.
base::Status appendRule(const std::string& path, std::string_view entry);

}  // namespace plr::cli
