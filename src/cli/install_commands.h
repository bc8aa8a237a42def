// Installation care: the version line, the staged self-update, the doctor
// report, bootstrap of the platform tools and the UTF-8 interactive shell.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ops/context.h"

namespace plr::cli {

inline constexpr std::string_view kProductName = "Pelloran Solvane OS V3";

// The version string of this build ("3.0.0-rc1").
std::string_view versionString();

// What the build stamps its version with inside the executable file:
// the marker, the version, then ';'.
inline constexpr std::string_view kVersionMarker = "\x7fplr-version:";
inline constexpr size_t kMaxVersionLength = 64;
// The version stamped into an executable file's bytes; empty when there is
// none (a build from before the stamp, or not plr at all).
std::string embeddedVersion(std::string_view file);

// ---- version and self-update ----

base::Status cmdVersion(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// A candidate whose digest cannot be found (no checksum file, or one without
// its entry) is refused, dry run or not, unless "--allow-unverified" is
// given; a candidate that does not match its digest always is.
base::Status cmdUpdate(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// cmdUpdate with the running executable's path supplied by the caller, so
// the command can be exercised against a stand-in installation.
base::Status cmdUpdateFor(const ops::appContext& ctx, const ops::Args& args, std::ostream& out,
                          const std::function<base::Result<std::string>()>& runningExecutable);

// The release file name of this build: "plr-<os>-<arch><suffix>", e.g.
// "plr-linux-amd64" or "plr-windows-amd64.exe".
std::string platformBinaryName();
std::string platformBinaryName(std::string_view os, std::string_view arch, std::string_view exeSuffix);

// The platform's release file directly in releaseDir, in its "dist" or in its
// "burn-ready" subdirectory, in that order; only regular files count.
base::Result<std::string> findUpdateBinary(const std::string& releaseDir);

// Stages newBinary beside the running executable as "<running>.new" and
// writes the script that moves it into place once the program has exited.
// Prints the status, the script's path and a hint.
base::Status applyBinaryUpdate(const std::string& newBinary, const std::string& runningExecutable,
                               std::ostream& out);
// applyBinaryUpdate with the new executable's bytes already read (and
// checked).
base::Status stageBinaryUpdate(std::string_view newBinary, const std::string& runningExecutable, std::ostream& out);

// Where a release publishes the digest of a binary, and the digest.
struct UpdateChecksum {
  std::string file;
  std::string sha256;  // 64 lower-case hexadecimal digits
};
// The published digest of binary: "<binary>.sha256" beside it, else its
// entry in a SHA256SUMS beside it, else in SHA256SUMS at the top of
// releaseDir. Nothing when none of these files exists; an error when one
// exists but gives no digest for the binary.
base::Result<std::optional<UpdateChecksum>> findUpdateChecksum(const std::string& binary,
                                                                const std::string& releaseDir);

// Replaces dst with the whole content of src, created with mode. dst is
// switched over only once the copy is complete, so a failed copy never
// leaves a truncated file under its name; the temporary "<dst>.tmp" is made
// only where nothing is (a link planted there is removed, never followed).
base::Status copyFile(const std::string& src, const std::string& dst, unsigned mode);

// The apply script's name suffix on this platform: ".apply-update.cmd" on
// Windows, ".apply-update.sh" elsewhere.
std::string_view applyScriptSuffix();
// The Windows apply script: wait about a second, move the staged file over
// the executable, say so. CRLF line ends; paths in Go-style double quotes,
// read in UTF-8 whatever the console's code page. The script must be named
// "<target>.apply-update.cmd" beside the staged "<target>.new".
std::string windowsApplyScript(const std::string& staged, const std::string& target, const std::string& name);
// The POSIX shell equivalent, with every value single-quoted; it stops
// without claiming success when the move fails.
std::string posixApplyScript(const std::string& staged, const std::string& target, const std::string& name);

// ---- doctor, bootstrap and shell ----

// The report, then one "open_to_others" line for each place of
// ops::privatePlaces that group or others may use, with the chmod that
// ends it; "--fix" makes them the user's alone instead and says what it
// changed ("fixed", "fix_failed"). Other arguments are ignored.
base::Status cmdDoctor(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// "<name>\tok" or "<name>\tmissing".
void doctorCheck(std::ostream& out, std::string_view name, bool ok);

struct BootstrapTool {
  std::string name;
  // Looked for on the executable search path.
  std::string command;
  // Empty where this platform has no installer for the tool.
  std::string installCommand;
  std::string hint;
};

// The platform tools, in the order bootstrap reports them. The install
// commands use winget and exist only on Windows.
std::vector<BootstrapTool> bootstrapPlan();
std::vector<BootstrapTool> bootstrapPlan(std::string_view os);

using InstallRunner = std::function<base::Status(const std::string& installCommand)>;

base::Status cmdBootstrap(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);
// cmdBootstrap over a given tool table and installer.
base::Status bootstrapWith(const ops::appContext& ctx, const ops::Args& args, std::ostream& out,
                           const std::vector<BootstrapTool>& plan, const InstallRunner& install);

// Runs an install command line in PowerShell on this program's console and
// waits for it; a non-zero exit is an error.
base::Status runInstallCommand(const std::string& installCommand);

// Creates the home, the host home and the host home's "modules", "run" and
// "logs", each its owner's alone; the host home's part is skipped when it
// is empty.
base::Status ensureV3Dirs(const ops::appContext& ctx);

struct InteractiveShell {
  std::string program;
  std::vector<std::string> args;
};

// PowerShell set up for UTF-8 where there is one: "pwsh.exe", else
// "powershell.exe" on Windows. Elsewhere without pwsh, the user's $SHELL
// (or /bin/sh) with no arguments.
InteractiveShell preferredInteractiveShell();

base::Status cmdShell(const ops::appContext& ctx, const ops::Args& args, std::ostream& out);

}  // namespace plr::cli
