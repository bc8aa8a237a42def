// A helper program for the Windows process tests, standing in for the shell
// scripts the POSIX tests run. The first argument picks what it does:
//
//   args ...              prints each further argument on a line of its own
//   echo <code>           copies its input to its output with "out:" in
//                         front, prints "err:" and the variable PLR_CHILD_VAR
//                         ("unset" when absent) and its working directory to
//                         its error output, exits with <code>
//   env <prefix>          prints the variables whose names start with prefix
//                         (letter case aside)
//   sleep                 waits until it is killed
//   tree                  starts a second copy of itself with "sleep" as an
//                         ordinary child, prints that child's id, waits
//   detach <log>          starts a copy of itself with "tree" detached, its
//                         output appended to log, prints its id and exits
//   exit <code>           exits with <code>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win_util.h"

using namespace plr;

namespace {

void put(const std::string& s, FILE* f) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

[[noreturn]] void sleepForever() {
  while (true) ::Sleep(100000);
}

}  // namespace

int main(int argc, char** argv) {
  // Split by the system (CommandLineToArgvW), not by our own code, so the
  // quoting that made the line is checked against Windows' rules.
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int n = 0;
  if (wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 0; i < n; ++i) args.push_back(base::narrow(wargv[i]));
    ::LocalFree(wargv);
  }
  if (args.size() < 2) return 2;
  const std::string& mode = args[1];
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) put(args[i] + "\n", stdout);
    return 0;
  }
  if (mode == "echo" && args.size() == 3) {
    std::string in;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) in.append(buf, n);
    put("out:" + in, stdout);
    const std::string var = base::envValue("PLR_CHILD_VAR");
    put("err:" + (var.empty() ? std::string("unset") : var) + ":" + platform::currentDir().value_or("?") + "\n",
        stderr);
    return std::atoi(args[2].c_str());
  }
  if (mode == "env" && args.size() == 3) {
    std::vector<std::string> env = platform::currentEnviron();
    std::sort(env.begin(), env.end());
    for (const std::string& e : env) {
      // Names without regard to case, as Windows compares them.
      if (base::toLowerAscii(e).starts_with(base::toLowerAscii(args[2]))) put(e + "\n", stdout);
    }
    return 0;
  }
  if (mode == "sleep") sleepForever();
  if (mode == "tree") {
    auto self = platform::executablePath();
    if (!self) return 3;
    platform::win::Handle null = platform::win::openNullDevice();
    platform::win::LaunchOptions options;
    options.stdIn = options.stdOut = options.stdErr = null.get();
    auto pi = platform::win::launch(platform::ProcessSpec{*self, {"sleep"}, std::nullopt, ""}, options);
    if (!pi) return 4;
    ::CloseHandle(pi->hThread);
    ::CloseHandle(pi->hProcess);
    put(std::to_string(pi->dwProcessId) + "\n", stdout);
    sleepForever();
  }
  if (mode == "detach" && args.size() == 3) {
    auto self = platform::executablePath();
    if (!self) return 3;
    auto log = platform::openAppendFile(args[2], 0644);
    if (!log) return 4;
    auto pid = platform::startDetached(platform::ProcessSpec{*self, {"tree"}, std::nullopt, ""}, &*log);
    if (!pid) {
      put(pid.error().message() + "\n", stderr);
      return 5;
    }
    put(std::to_string(*pid) + "\n", stdout);
    return 0;
  }
  if (mode == "exit" && args.size() == 3) return std::atoi(args[2].c_str());
  return 2;
}
