#include "cli/install_commands.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcpregistry/registry.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/process.h"

#ifndef PLR_VERSION_STRING
#error "PLR_VERSION_STRING must be defined by the build"
#endif

namespace plr::cli {

using base::fail;
using base::failf;
using base::Status;

namespace {

constexpr std::string_view kUpdateUsage = "usage: plr update [--source <release_dir>] [--apply]";
constexpr std::string_view kBootstrapUsage = "usage: plr bootstrap [--yes]";
constexpr std::string_view kShellUsage = "usage: plr shell";

constexpr std::string_view kPowerShellStartup =
    "[Console]::InputEncoding=[Text.UTF8Encoding]::new($false); "
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "$OutputEncoding=[Text.UTF8Encoding]::new($false); "
    "Write-Host 'Pelloran Solvane OS PowerShell UTF-8 shell ready.'";

bool onWindows() { return platform::osName() == "windows"; }

// Writes data to a sibling temporary file and renames it over path, so path
// holds either its old content or the complete new one, with mode applied
// even when path existed before.
Status writeFileReplacing(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  if (auto st = platform::writeFile(tmp, data, mode); !st) {
    std::filesystem::remove(tmp, ignored);
    return st;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ignored);
    return failf("rename {} {}: {}", tmp, path, ec.message());
  }
  return {};
}

// Single-quoted for a POSIX shell: nothing inside is special except the
// quote itself, which closes, is escaped and reopens.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Status exitStatusError(const base::Result<int>& rc) {
  if (!rc) return fail(rc.error());
  if (*rc != 0) return fail(platform::ExitStatus{.code = *rc, .signal = 0}.describe());
  return {};
}

}  // namespace

std::string_view versionString() { return PLR_VERSION_STRING; }

// ---- version and self-update ----

Status cmdVersion(const appContext&, const Args&, std::ostream& out) {
  out << kProductName << '\n' << "version " << versionString() << '\n';
  return {};
}

Status cmdUpdate(const appContext& ctx, const Args& args, std::ostream& out) {
  return cmdUpdateFor(ctx, args, out, platform::executablePath);
}

Status cmdUpdateFor(const appContext& ctx, const Args& args, std::ostream& out,
                    const std::function<base::Result<std::string>()>& runningExecutable) {
  std::string source = base::envValue("SOLVANE_OS_V3_UPDATE_SOURCE");
  bool apply = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--apply") {
      apply = true;
    } else if (args[i] == "--source" && i + 1 < args.size()) {
      source = base::trimmed(args[++i]);
    } else {
      return fail(std::string(kUpdateUsage));
    }
  }

  out << kProductName << " update\n";
  out << "current_version " << versionString() << '\n';
  out << "shared_data_root " << ctx.hostHome << '\n';
  if (source.empty()) {
    out << "status no update source configured\n";
    out << "hint set SOLVANE_OS_V3_UPDATE_SOURCE or run: plr update --source <release_dir> --apply\n";
    return {};
  }

  auto newBinary = findUpdateBinary(source);
  if (!newBinary) return fail(newBinary.error());
  auto running = runningExecutable();
  if (!running) return fail(running.error());
  out << "source " << *newBinary << '\n';
  out << "target " << *running << '\n';
  if (apply) return applyBinaryUpdate(*newBinary, *running, out);
  out << "status dry-run\n";
  out << "hint rerun with --apply to stage/apply update\n";
  return {};
}

std::string platformBinaryName() {
  return platformBinaryName(platform::osName(), platform::archName(), platform::exeSuffix());
}

std::string platformBinaryName(std::string_view os, std::string_view arch, std::string_view exeSuffix) {
  return fmt::format("plr-{}-{}{}", os, arch, exeSuffix);
}

base::Result<std::string> findUpdateBinary(const std::string& releaseDir) {
  const std::string name = platformBinaryName();
  for (std::string_view sub : {"", "dist", "burn-ready"}) {
    std::string candidate = platform::joinPath({releaseDir, sub, name});
    if (platform::statKind(candidate) == platform::FileKind::kFile) return candidate;
  }
  return failf("update binary {} not found under {}", name, releaseDir);
}

Status copyFile(const std::string& src, const std::string& dst, unsigned mode) {
  auto data = platform::readFile(src);
  if (!data) return fail(data.error());
  return writeFileReplacing(dst, *data, mode);
}

std::string_view applyScriptSuffix() { return onWindows() ? ".apply-update.cmd" : ".apply-update.sh"; }

std::string windowsApplyScript(const std::string& staged, const std::string& target, const std::string& name) {
  return fmt::format("@echo off\r\nping 127.0.0.1 -n 2 > nul\r\nmove /Y {} {}\r\necho updated {}\r\n",
                     base::quote(staged), base::quote(target), name);
}

std::string posixApplyScript(const std::string& staged, const std::string& target, const std::string& name) {
  return fmt::format("#!/bin/sh\nset -e\nsleep 1\nmv -f {} {}\necho updated {}\n", shellQuote(staged),
                     shellQuote(target), shellQuote(name));
}

Status applyBinaryUpdate(const std::string& newBinary, const std::string& runningExecutable, std::ostream& out) {
  const std::string staged = runningExecutable + ".new";
  if (auto st = copyFile(newBinary, staged, 0755); !st) return st;

  const std::string_view suffix = applyScriptSuffix();
  const std::string script = runningExecutable + std::string(suffix);
  const std::string name = platform::baseName(runningExecutable);
  const std::string text = onWindows() ? windowsApplyScript(staged, runningExecutable, name)
                                       : posixApplyScript(staged, runningExecutable, name);
  if (auto st = writeFileReplacing(script, text, 0755); !st) return st;

  out << "status staged\n";
  out << "next " << script << '\n';
  out << "hint close this process, then run the generated " << suffix << '\n';
  return {};
}

// ---- doctor, bootstrap and shell ----

void doctorCheck(std::ostream& out, std::string_view name, bool ok) {
  out << name << '\t' << (ok ? "ok" : "missing") << '\n';
}

Status cmdDoctor(const appContext& ctx, const Args&, std::ostream& out) {
  out << kProductName << " doctor\n";
  out << "platform\t" << platform::osName() << '/' << platform::archName() << '\n';
  out << "home\t" << ctx.home << '\n';
  out << "host_home\t" << ctx.hostHome << '\n';
  out << "install_root\t" << ctx.installRoot << '\n';
  doctorCheck(out, "go", commandAvailable("go"));
  doctorCheck(out, "powershell", commandAvailable("pwsh.exe") || commandAvailable("powershell.exe"));
  doctorCheck(out, "git", commandAvailable("git"));
  // Only the variable and the working directory's copy count here: the
  // report is about what a person has configured, not the fallback beside
  // the home.
  doctorCheck(out, "config/model_policy",
              fileExists(firstExisting({base::envValue("SOLVANE_OS_V3_MODEL_POLICY"), "configs/model_policy.json"})));
  doctorCheck(
      out, "config/sentinel_rules",
      fileExists(firstExisting({base::envValue("SOLVANE_OS_V3_SENTINEL_RULES"), "configs/sentinel_rules.json"})));
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) {
    out << "mcp_registry\tfail\t" << modules.error().message() << '\n';
  } else {
    out << "mcp_registry\tok\t" << modules->size() << " modules\n";
  }
  return {};
}

std::vector<BootstrapTool> bootstrapPlan() { return bootstrapPlan(platform::osName()); }

std::vector<BootstrapTool> bootstrapPlan(std::string_view os) {
  // No package installer is assumed outside Windows: the rows keep their
  // hints and nothing is run.
  const bool winget = os == "windows";
  auto install = [winget](std::string_view id) {
    return winget ? fmt::format("winget install --id {} --source winget", id) : std::string();
  };
  return {
      {"PowerShell", "powershell.exe", install("Microsoft.PowerShell"),
       "Install PowerShell or enable Windows PowerShell."},
      {"Go", "go", install("GoLang.Go"), "Install Go 1.26+."},
      {"Git", "git", install("Git.Git"), "Install Git."},
  };
}

Status cmdBootstrap(const appContext& ctx, const Args& args, std::ostream& out) {
  return bootstrapWith(ctx, args, out, bootstrapPlan(), runInstallCommand);
}

Status bootstrapWith(const appContext& ctx, const Args& args, std::ostream& out,
                     const std::vector<BootstrapTool>& plan, const InstallRunner& install) {
  bool yes = false;
  for (const std::string& arg : args) {
    if (arg != "-y" && arg != "--yes") return fail(std::string(kBootstrapUsage));
    yes = true;
  }
  if (auto st = ensureV3Dirs(ctx); !st) return st;
  out << "bootstrap directories ready\n";

  for (const BootstrapTool& tool : plan) {
    if (commandAvailable(tool.command)) {
      out << "ok\t" << tool.name << '\n';
    } else if (base::trimSpace(tool.installCommand).empty()) {
      out << "missing\t" << tool.name << '\t' << tool.hint << '\n';
    } else if (yes) {
      out << "installing\t" << tool.name << '\t' << tool.installCommand << '\n';
      // The installer writes straight to the terminal; our line goes first.
      out.flush();
      if (auto st = install(tool.installCommand); !st) {
        out << "install_failed\t" << tool.name << '\t' << st.error().message() << '\n';
      } else {
        out << "installed\t" << tool.name << '\n';
      }
    } else {
      out << "missing\t" << tool.name << "\trun with --yes to try: " << tool.installCommand << '\n';
    }
  }
  return cmdDoctor(ctx, {}, out);
}

Status runInstallCommand(const std::string& installCommand) {
  if (base::trimSpace(installCommand).empty()) return fail("no install command available for this platform");
  return exitStatusError(platform::runInConsole(
      {"powershell.exe", "-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", installCommand}, {}));
}

Status ensureV3Dirs(const appContext& ctx) {
  std::vector<std::string> dirs = {ctx.home};
  // Without a host home its subdirectories would land in whatever the
  // working directory happens to be; they are left out instead.
  if (!ctx.hostHome.empty()) {
    dirs.push_back(ctx.hostHome);
    for (std::string_view sub : {"modules", "run", "logs"}) dirs.push_back(platform::joinPath({ctx.hostHome, sub}));
  }
  for (const std::string& dir : dirs) {
    if (auto st = platform::mkdirAll(dir, 0755); !st) return st;
  }
  return {};
}

InteractiveShell preferredInteractiveShell() {
  const std::vector<std::string> powerShellArgs = {"-NoLogo", "-NoExit", "-Command", std::string(kPowerShellStartup)};
  if (std::string pwsh = platform::lookPath("pwsh.exe"); !pwsh.empty()) return {pwsh, powerShellArgs};
  if (onWindows()) {
    std::string powershell = platform::lookPath("powershell.exe");
    return {powershell.empty() ? "powershell.exe" : powershell, powerShellArgs};
  }
  std::string shell = base::envValue("SHELL");
  return {shell.empty() ? "/bin/sh" : shell, {}};
}

std::vector<std::string> cliShellEnv() {
  return {"SOLVANE_OS_CLI_SHELL=powershell", "SOLVANE_OS_CLI_ENCODING=utf-8", "SOLVANE_OS_WINDOWS_SHELL=powershell"};
}

Status cmdShell(const appContext&, const Args& args, std::ostream& out) {
  if (!args.empty()) return fail(std::string(kShellUsage));
  const InteractiveShell shell = preferredInteractiveShell();
  std::vector<std::string> argv = {shell.program};
  argv.insert(argv.end(), shell.args.begin(), shell.args.end());
  std::vector<std::string> env = cliShellEnv();
  for (std::string& entry : platform::utf8ConsoleEnv()) env.push_back(std::move(entry));
  // Whatever was printed before must reach the terminal ahead of the shell.
  out.flush();
  return exitStatusError(platform::runInConsole(argv, env));
}

}  // namespace plr::cli
