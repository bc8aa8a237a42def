// Tool-call arguments as every view shows them: with secret values masked
// by the rules of mcpregistry/secrets.h, for the module as it is registered
// now. Views (approvals on the command line, the bridge's approvals and
// event answers, the cockpit through them) mask through here; the run log
// keeps the exact text, which a resume replays and a person may ask to see.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/ledger.h"
#include "base/error.h"
#include "events/event.h"
#include "mcpregistry/registry.h"
#include "ops/context.h"

namespace plr::ops {

// Masks for one view: the modules are discovered once, when first needed.
// A registry that cannot be read masks every argument's value (the registry
// decides what is secret, so without it nothing can be shown as safe; the
// error itself is for the commands that use the registry to say).
class SecretMasker {
 public:
  explicit SecretMasker(const appContext& ctx) : ctx_(&ctx) {}

  // The arguments text of a call to module, masked.
  std::string arguments(std::string_view module, std::string_view argsText) const;
  // The approval with its call's arguments (args and argsText) masked.
  approvals::Approval approval(approvals::Approval a) const;
  // The event with the arguments its payload carries ("args", as a held
  // call's "mcp.call.requested" has them) masked.
  void event(events::Event& e) const;

 private:
  const mcpregistry::Module* find(std::string_view module) const;

  const appContext* ctx_;
  mutable std::optional<base::Result<std::vector<mcpregistry::Module>>> modules_;
};

}  // namespace plr::ops
