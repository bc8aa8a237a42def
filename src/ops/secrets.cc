#include "ops/secrets.h"

#include "base/json.h"
#include "base/strings.h"
#include "mcpregistry/secrets.h"

namespace plr::ops {

namespace json = boost::json;

const mcpregistry::Module* SecretMasker::find(std::string_view module) const {
  // A failed discovery is kept as well, so one masker does not retry it.
  if (!modules_) modules_.emplace(mcpregistry::Discover(ctx_->home));
  if (!*modules_) return nullptr;
  for (const mcpregistry::Module& m : **modules_) {
    if (m.name == module) return &m;
  }
  return nullptr;
}

std::string SecretMasker::arguments(std::string_view module, std::string_view argsText) const {
  if (const mcpregistry::Module* m = find(module)) return mcpregistry::maskArguments(*m, argsText);
  // A module no longer found keeps the rules its name gives it.
  mcpregistry::Module unregistered{.name = std::string(module)};
  // Reading modules_ here relies on the find() call above having filled it.
  if (!*modules_) unregistered.secretArguments = {"*"};
  return mcpregistry::maskArguments(unregistered, argsText);
}

approvals::Approval SecretMasker::approval(approvals::Approval a) const {
  if (!a.hasCall()) return a;
  a.argsText = arguments(a.module, a.argsText);
  auto value = base::parseJson(a.argsText);
  // Masked text that no longer parses is shown as a JSON string.
  a.args = value ? std::move(*value) : json::value(a.argsText);
  return a;
}

void SecretMasker::event(events::Event& e) const {
  json::value* args = e.payload.if_contains("args");
  if (args == nullptr || args->is_null()) return;
  const std::string text = base::encodeCompact(*args);
  const std::string masked = arguments(base::trimSpace(e.moduleId), text);
  if (masked == text) return;
  auto value = base::parseJson(masked);
  *args = value ? std::move(*value) : json::value(masked);
}

}  // namespace plr::ops
