// Windows: the address goes to the shell's URL handler through rundll32,
// which hands it to the user's default browser.
#include "platform/open_url.h"

#include <string>

#include "base/env.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win_util.h"

namespace plr::platform {

Status openURL(std::string_view url) {
  // rundll32 from the system directory, never one found elsewhere.
  std::string system = base::rawEnv(L"SYSTEMROOT");
  if (system.empty()) system = "C:\\Windows";
  ProcessSpec proc;
  proc.path = joinPath({system, "System32", "rundll32.exe"});
  proc.args = {"url.dll,FileProtocolHandler", std::string(url)};
  // Detached, so the handler may outlive us and is never waited for.
  auto pid = startDetached(proc, nullptr);
  if (!pid) return base::fail(base::wrapf(pid.error(), "start {}", proc.path));
  return {};
}

}  // namespace plr::platform
