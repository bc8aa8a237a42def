/*
 * Ties a module to digests of its executable and its registry entry, and later tells whether they
 * still match. modulePins takes the snapshot; checkPins takes a second one through the same
 * function and compares it with the stored one, stopping at the first difference. A change to what
 * goes into a digest therefore makes pins already stored fail the check.
 */
#include "ops/pins.h"

#include <boost/json/array.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "platform/platform.h"

namespace plr::ops {

namespace json = boost::json;
using base::fail;

namespace {

// Encoding the entry as JSON keeps argument boundaries, so the start arguments {"a b"} and {"a",
// "b"} give different digests. Their order counts too.
std::string entryDigest(const mcpregistry::Module& module) {
  json::array args;
  for (const std::string& a : module.startArgs) args.emplace_back(a);
  json::object env;
  for (const auto& [name, value] : module.env) env[name] = value;
  const json::object entry{{"binary_path", module.binaryPath}, {"start_args", std::move(args)}, {"env", std::move(env)}};
  return base::sha256Hex(base::encodeCompact(entry));
}

// A missing or non-string pin reads as empty, which never equals a SHA-256 in hex, so an
// incomplete record is refused.
std::string pinned(const json::object& pins, std::string_view key) {
  const json::value* v = pins.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

base::Result<json::object> modulePins(const mcpregistry::Module& module) {
  auto path = platform::realPath(module.binaryPath);
  if (!path) return fail(base::wrapf(path.error(), "pin module {}", base::quote(module.name)));
  auto content = platform::readFile(*path);
  if (!content) return fail(base::wrapf(content.error(), "pin module {}", base::quote(module.name)));
  return json::object{{"binary_path", *path},
                      {"binary_sha256", base::sha256Hex(*content)},
                      {"entry_sha256", entryDigest(module)}};
}

base::Status checkPins(std::string_view approvalId, const json::object& pins, const mcpregistry::Module& module) {
  if (pins.empty()) return {};
  const std::string head = "approval " + base::quote(approvalId) + " was given for module " +
                           base::quote(module.name) + " as ";
  auto now = modulePins(module);
  if (!now) return fail(base::wrapf(now.error(), "{}{}, which cannot be checked now", head, pinned(pins, "binary_path")));
  const std::string wasPath = pinned(pins, "binary_path");
  const std::string nowPath = pinned(*now, "binary_path");
  if (nowPath != wasPath) {
    return base::failf("{}{}; it is now {}: the executable changed; hold the call again to run it", head, wasPath,
                       nowPath);
  }
  if (pinned(*now, "binary_sha256") != pinned(pins, "binary_sha256")) {
    return base::failf("{}{} with SHA-256 {}; the file now has SHA-256 {}: the executable changed; hold the call "
                       "again to run it",
                       head, wasPath, pinned(pins, "binary_sha256"), pinned(*now, "binary_sha256"));
  }
  // Catches what the comparisons above cannot: an entry rewritten from a link to that link's
  // target resolves to the same file with the same content, but its path as written differs.
  if (pinned(*now, "entry_sha256") != pinned(pins, "entry_sha256")) {
    return base::failf("{}{}; its registry entry (path, start arguments or environment) changed since; hold the "
                       "call again to run it",
                       head, wasPath);
  }
  return {};
}

}  // namespace plr::ops
