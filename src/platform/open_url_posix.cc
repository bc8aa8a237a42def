#include <string>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "platform/open_url.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace plr::platform {

namespace {

// A program named without a directory is looked up through PATH; one with a
// directory is used as written.
std::string resolveProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  return lookPath(name);
}

}  // namespace

Status openURL(std::string_view url) {
  std::vector<std::string> candidates;
  if (const std::string browser = base::envValue("BROWSER"); !browser.empty()) {
    for (const std::string& entry : base::splitString(browser, ':')) {
      if (!base::trimSpace(entry).empty()) candidates.push_back(base::trimmed(entry));
    }
  }
  if (candidates.empty()) candidates.push_back("xdg-open");

  std::string program;
  for (const std::string& c : candidates) {
    program = resolveProgram(c);
    if (!program.empty()) break;
  }
  if (program.empty()) return base::failf("start {}: {}", candidates.front(), kNotFoundInPath);

  ProcessSpec proc;
  proc.path = program;
  proc.args = {std::string(url)};
  // Detached, so the opener is never our zombie and may outlive us.
  auto pid = startDetached(proc, nullptr);
  if (!pid) return base::fail(base::wrapf(pid.error(), "start {}", program));
  return {};
}

}  // namespace plr::platform
