// The command-line face of approvals: what waits for a decision, one
// approval in full, the standing rules in force, and denying.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "approvals/ledger.h"
#include "ops/context.h"

namespace plr::cli {

// plr approvals | approvals show <approval_id> | approvals rules
base::Status cmdApprovals(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// plr deny <approval_id> [reason]; the words after the id are the reason.
base::Status cmdDeny(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

// What the module claimed of a held call's tool, in one line that says they
// are claims; "-" with the reason when the gate did not ask.
std::string annotationsText(const approvals::Approval& a);

// A JSON text indented by two spaces per level, its tokens kept byte for
// byte (numbers and escapes are not re-encoded); no final line feed.
std::string indentJSONText(std::string_view text);

}  // namespace plr::cli
