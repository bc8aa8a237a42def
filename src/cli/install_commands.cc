#include "cli/install_commands.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/env.h"
#include "base/quote.h"
#include "base/sha256.h"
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

constexpr std::string_view kUpdateUsage = "usage: plr update [--source <release_dir>] [--apply] [--allow-unverified]";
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
// even when path existed before. The directory may be one others can write
// to: a leftover of a failed staging is removed by its name (a link there
// goes, what it points to stays), and the new file is then made only where
// nothing is, so nothing put at that name is ever written through.
Status writeFileReplacing(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  if (auto st = platform::removeFile(tmp); !st) return st;
  auto st = platform::writeNewFile(tmp, data, mode);
  if (!st) return st;
  st = platform::renameFile(tmp, path);
  if (!st) (void)platform::removeFile(tmp);
  return st;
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

// The version as it sits in the executable file, between a marker and a
// semicolon, so an update can read a candidate build's version without
// running it. versionString() is cut from it, which keeps it linked in.
constexpr char kVersionStamp[] = "\x7fplr-version:" PLR_VERSION_STRING ";";

std::string_view versionString() {
  const std::string_view stamp(kVersionStamp);
  return stamp.substr(kVersionMarker.size(), stamp.size() - kVersionMarker.size() - 1);
}

std::string embeddedVersion(std::string_view file) {
  for (size_t at = file.find(kVersionMarker); at != std::string_view::npos;
       at = file.find(kVersionMarker, at + 1)) {
    const size_t start = at + kVersionMarker.size();
    // The marker also sits in the reading code, followed by the end of its
    // text: only a run of printable characters closed by ';' counts.
    size_t end = start;
    while (end < file.size() && end - start < kMaxVersionLength && file[end] > ' ' && file[end] < 0x7f &&
           file[end] != ';') {
      ++end;
    }
    if (end > start && end < file.size() && file[end] == ';') return std::string(file.substr(start, end - start));
  }
  return {};
}

// ---- version and self-update ----

Status cmdVersion(const ops::appContext&, const ops::Args&, std::ostream& out) {
  out << kProductName << '\n' << "version " << versionString() << '\n';
  return {};
}

Status cmdUpdate(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  return cmdUpdateFor(ctx, args, out, platform::executablePath);
}

Status cmdUpdateFor(const ops::appContext& ctx, const ops::Args& args, std::ostream& out,
                    const std::function<base::Result<std::string>()>& runningExecutable) {
  std::string source = base::envValue("SOLVANE_OS_V3_UPDATE_SOURCE");
  bool apply = false;
  bool allowUnverified = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--apply") {
      apply = true;
    } else if (args[i] == "--allow-unverified") {
      allowUnverified = true;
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
  // The bytes read here are the ones checked and the ones staged, so the
  // file cannot change between the two.
  auto data = platform::readFile(*newBinary);
  if (!data) return fail(data.error());
  const std::string version = embeddedVersion(*data);
  out << "candidate_version " << (version.empty() ? "unknown" : version) << '\n';
  // A build nobody vouches for is the person's own call to make, never the
  // default: whatever stands in the release directory would be staged.
  auto checksum = findUpdateChecksum(*newBinary, source);
  if (!checksum || !checksum->has_value()) {
    const std::string why =
        checksum ? "no SHA256SUMS or " + platform::baseName(*newBinary) + ".sha256 in the release directory"
                 : checksum.error().message();
    if (!allowUnverified) {
      if (!checksum) return fail(checksum.error());
      return failf("update binary {} cannot be verified: {}; nothing staged (--allow-unverified takes it as it is)",
                   *newBinary, why);
    }
    out << "checksum not verified: " << why << '\n';
  } else {
    const std::string actual = base::sha256Hex(*data);
    if (actual != (*checksum)->sha256) {
      return failf("update binary {} does not match its checksum in {} (expected {}, got {}); nothing staged",
                   *newBinary, (*checksum)->file, (*checksum)->sha256, actual);
    }
    out << "checksum ok " << (*checksum)->file << '\n';
  }
  if (apply) return stageBinaryUpdate(*data, *running, out);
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

namespace {

bool isSha256Hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The digest a "<binary>.sha256" file holds: its first word.
base::Result<std::string> readSingleChecksum(const std::string& file) {
  auto text = platform::readFile(file);
  if (!text) return fail(text.error());
  const std::string_view t = *text;
  const size_t start = std::min(t.find_first_not_of(" \t\r\n"), t.size());
  const std::string_view word = t.substr(start, t.find_first_of(" \t\r\n", start) - start);
  if (!isSha256Hex(word)) return failf("checksum file {}: no SHA-256 digest", file);
  return base::toLowerAscii(word);
}

// The digest listed for entry in a SHA256SUMS file ("<hex>  <name>" lines,
// "*<name>" for binary mode, as sha256sum writes them).
base::Result<std::string> readListedChecksum(const std::string& file, std::string_view entry) {
  auto text = platform::readFile(file);
  if (!text) return fail(text.error());
  for (std::string line : base::splitString(*text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t gap = line.find_first_of(" \t");
    if (gap == std::string::npos || !isSha256Hex(line.substr(0, gap))) continue;
    std::string name = line.substr(std::min(line.find_first_not_of(" \t", gap), line.size()));
    if (name.starts_with('*')) name.erase(0, 1);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with("./")) name.erase(0, 2);
    if (name == entry) return base::toLowerAscii(line.substr(0, gap));
  }
  return failf("checksum file {} has no entry for {}", file, entry);
}

}  // namespace

base::Result<std::optional<UpdateChecksum>> findUpdateChecksum(const std::string& binary,
                                                                const std::string& releaseDir) {
  const std::string name = platform::baseName(binary);
  const std::string dir = platform::dirName(binary);
  if (const std::string single = binary + ".sha256"; platform::statKind(single) == platform::FileKind::kFile) {
    auto sum = readSingleChecksum(single);
    if (!sum) return fail(sum.error());
    return UpdateChecksum{single, *sum};
  }
  // Beside the binary, then at the top of the release directory, which
  // lists the binary by its path below it ("dist/<name>").
  struct Place {
    std::string dir, entry;
  };
  std::vector<Place> places = {{dir, name}};
  if (platform::cleanPath(dir) != platform::cleanPath(releaseDir)) {
    places.push_back({releaseDir, platform::baseName(dir) + "/" + name});
  }
  for (const Place& place : places) {
    const std::string sums = platform::joinPath({place.dir, "SHA256SUMS"});
    if (platform::statKind(sums) != platform::FileKind::kFile) continue;
    auto sum = readListedChecksum(sums, place.entry);
    if (!sum) return fail(sum.error());
    return UpdateChecksum{sums, *sum};
  }
  return std::optional<UpdateChecksum>();
}

std::string_view applyScriptSuffix() { return onWindows() ? ".apply-update.cmd" : ".apply-update.sh"; }

std::string windowsApplyScript(const std::string& staged, const std::string& target, const std::string& name) {
  // cmd.exe reads each line of a batch file in the console's code page as
  // it gets to it, and the paths are UTF-8: the lines after the switch to
  // code page 65001 read them right. Without a console (a service, Wine)
  // the page cannot be switched; then the staged file is still there after
  // the move, and the move is made again with the paths taken from the
  // script's own name, which cmd.exe knows in UTF-16. The console's own
  // page (the last word of chcp's answer, which some languages end with a
  // period) comes back at the end.
  constexpr std::string_view kScriptSuffix = ".apply-update.cmd";
  const std::string self = fmt::format("%plr_self:~0,-{}%", kScriptSuffix.size());
  return fmt::format(
      "@echo off\r\n"
      "setlocal\r\n"
      "set \"plr_self=%~f0\"\r\n"
      "for /f \"tokens=*\" %%c in ('chcp') do set \"plr_cp=%%c\"\r\n"
      "for %%d in (%plr_cp%) do set \"plr_cp=%%d\"\r\n"
      "chcp 65001 > nul 2> nul\r\n"
      "ping 127.0.0.1 -n 2 > nul\r\n"
      "move /Y {0} {1}\r\n"
      "if exist \"{3}.new\" move /Y \"{3}.new\" \"{3}\" > nul\r\n"
      "echo updated {2}\r\n"
      "if defined plr_cp if not \"%plr_cp%\"==\"0\" chcp %plr_cp:.=% > nul 2> nul\r\n"
      "endlocal\r\n",
      base::quote(staged), base::quote(target), name, self);
}

std::string posixApplyScript(const std::string& staged, const std::string& target, const std::string& name) {
  return fmt::format("#!/bin/sh\nset -e\nsleep 1\nmv -f {} {}\necho updated {}\n", shellQuote(staged),
                     shellQuote(target), shellQuote(name));
}

Status applyBinaryUpdate(const std::string& newBinary, const std::string& runningExecutable, std::ostream& out) {
  auto data = platform::readFile(newBinary);
  if (!data) return fail(data.error());
  return stageBinaryUpdate(*data, runningExecutable, out);
}

Status stageBinaryUpdate(std::string_view newBinary, const std::string& runningExecutable, std::ostream& out) {
  const std::string staged = runningExecutable + ".new";
  if (auto st = writeFileReplacing(staged, newBinary, platform::kExecutableMode); !st) return st;

  const std::string_view suffix = applyScriptSuffix();
  const std::string script = runningExecutable + std::string(suffix);
  const std::string name = platform::baseName(runningExecutable);
  const std::string text = onWindows() ? windowsApplyScript(staged, runningExecutable, name)
                                       : posixApplyScript(staged, runningExecutable, name);
  if (auto st = writeFileReplacing(script, text, platform::kExecutableMode); !st) return st;

  out << "status staged\n";
  out << "next " << script << '\n';
  out << "hint close this process, then run the generated " << suffix << '\n';
  return {};
}

// ---- doctor, bootstrap and shell ----

void doctorCheck(std::ostream& out, std::string_view name, bool ok) {
  out << name << '\t' << (ok ? "ok" : "missing") << '\n';
}

namespace {

std::string octalMode(unsigned mode) { return fmt::format("{:04o}", mode); }

// The lines after the report: each place under the homes that others may
// use, with the command that makes it the user's alone; with fix, what was
// changed instead. Nothing when all is well (and on Windows, where the
// profile's access rules keep others out).
void reportPrivatePlaces(const ops::appContext& ctx, bool fix, std::ostream& out) {
  bool open = false;
  for (const ops::PrivatePlace& place : ops::privatePlaces(ctx)) {
    auto entries = platform::openEntries(place.path, place.below);
    if (!entries) {
      out << "private_files\tfail\t" << entries.error().message() << '\n';
      continue;
    }
    for (const platform::OpenEntry& e : *entries) {
      const unsigned want = e.directory ? platform::kPrivateDirMode : platform::kPrivateFileMode;
      if (!fix) {
        out << "open_to_others\t" << e.path << '\t' << octalMode(e.mode) << "\tchmod " << fmt::format("{:o}", want)
            << ' ' << shellQuote(e.path) << '\n';
        open = true;
      } else if (auto st = platform::makePrivate(e); !st) {
        out << "fix_failed\t" << e.path << '\t' << octalMode(e.mode) << '\t' << st.error().message() << '\n';
      } else {
        out << "fixed\t" << e.path << '\t' << octalMode(e.mode) << " -> " << octalMode(want) << '\n';
      }
    }
  }
  if (open) out << "hint\tplr doctor --fix makes every place above yours alone\n";
}

}  // namespace

Status cmdDoctor(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  out << kProductName << " doctor\n";
  out << "platform\t" << platform::osName() << '/' << platform::archName() << '\n';
  out << "home\t" << ctx.home << '\n';
  out << "host_home\t" << ctx.hostHome << '\n';
  out << "install_root\t" << ctx.installRoot << '\n';
  doctorCheck(out, "go", ops::commandAvailable("go"));
  doctorCheck(out, "powershell", ops::commandAvailable("pwsh.exe") || ops::commandAvailable("powershell.exe"));
  doctorCheck(out, "git", ops::commandAvailable("git"));
  // Only the variable and the working directory's copy count here: the
  // report is about what a person has configured, not the fallback beside
  // the home.
  doctorCheck(out, "config/model_policy",
              ops::fileExists(ops::firstExisting({base::envValue("SOLVANE_OS_V3_MODEL_POLICY"), "configs/model_policy.json"})));
  doctorCheck(
      out, "config/sentinel_rules",
      ops::fileExists(ops::firstExisting({base::envValue("SOLVANE_OS_V3_SENTINEL_RULES"), "configs/sentinel_rules.json"})));
  auto modules = mcpregistry::Discover(ctx.home);
  if (!modules) {
    out << "mcp_registry\tfail\t" << modules.error().message() << '\n';
  } else {
    out << "mcp_registry\tok\t" << modules->size() << " modules\n";
  }
  // Any other argument is ignored, as it always was.
  reportPrivatePlaces(ctx, std::find(args.begin(), args.end(), "--fix") != args.end(), out);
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

Status cmdBootstrap(const ops::appContext& ctx, const ops::Args& args, std::ostream& out) {
  return bootstrapWith(ctx, args, out, bootstrapPlan(), runInstallCommand);
}

Status bootstrapWith(const ops::appContext& ctx, const ops::Args& args, std::ostream& out,
                     const std::vector<BootstrapTool>& plan, const InstallRunner& install) {
  bool yes = false;
  for (const std::string& arg : args) {
    if (arg != "-y" && arg != "--yes") return fail(std::string(kBootstrapUsage));
    yes = true;
  }
  if (auto st = ensureV3Dirs(ctx); !st) return st;
  out << "bootstrap directories ready\n";

  for (const BootstrapTool& tool : plan) {
    if (ops::commandAvailable(tool.command)) {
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

Status ensureV3Dirs(const ops::appContext& ctx) {
  std::vector<std::string> dirs = {ctx.home};
  // Without a host home its subdirectories would land in whatever the
  // working directory happens to be; they are left out instead.
  if (!ctx.hostHome.empty()) {
    dirs.push_back(ctx.hostHome);
    for (std::string_view sub : {"modules", "run", "logs"}) dirs.push_back(platform::joinPath({ctx.hostHome, sub}));
  }
  for (const std::string& dir : dirs) {
    if (auto st = platform::mkdirAll(dir, platform::kPrivateDirMode); !st) return st;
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

Status cmdShell(const ops::appContext&, const ops::Args& args, std::ostream& out) {
  if (!args.empty()) return fail(std::string(kShellUsage));
  const InteractiveShell shell = preferredInteractiveShell();
  std::vector<std::string> argv = {shell.program};
  argv.insert(argv.end(), shell.args.begin(), shell.args.end());
  std::vector<std::string> env = ops::cliShellEnv();
  for (std::string& entry : platform::utf8ConsoleEnv()) env.push_back(std::move(entry));
  // Whatever was printed before must reach the terminal ahead of the shell.
  out.flush();
  return exitStatusError(platform::runInConsole(argv, env));
}

}  // namespace plr::cli
