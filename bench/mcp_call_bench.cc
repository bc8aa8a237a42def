// One tool call through executeMCPToolRaw (start the module, handshake, call
// "echo", terminate it) against its floor: the same module driven by a
// minimal client that spawns it with two pipes, writes the three lines,
// reads the two answer lines and kills and reaps it. Both run alternately in
// one process; prints the medians and the ratio. With --print-ours-ms it
// prints only our median in milliseconds, for bench/mcp_call.sh.
//
// usage: mcp_call_bench [runs] [--print-ours-ms]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ops/tool_calls.h"

extern char** environ;

namespace {

using namespace plr;
using Clock = std::chrono::steady_clock;

const std::string kFixture = PLR_MCP_FIXTURE;
const std::string kArgs = R"({"n":1})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_call_bench: %s\n", what.c_str());
  std::exit(1);
}

// Reads up to and including the next line feed; the bytes after it stay in
// pending.
std::string readLine(int fd, std::string& pending) {
  while (true) {
    if (const size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) die("module output ended");
    pending.append(buf, static_cast<size_t>(n));
  }
}

void writeAll(int fd, const std::string& data) {
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) die("write failed");
}

// The floor: the least a client can do for one call.
void minimalCall() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {const_cast<char*>(kFixture.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, kFixture.c_str(), &fa, nullptr, argv, environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  std::string pending;
  writeAll(in[1], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                  R"("capabilities":{"tools":{}},"clientInfo":{"name":"bench","version":"1"}}})"
                  "\n");
  if (readLine(out[0], pending).find(R"("serverInfo")") == std::string::npos) die("bad initialize answer");
  writeAll(in[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                  "\n"
                  R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":)" +
                      kArgs + "}}\n");
  if (readLine(out[0], pending).find(R"("content")") == std::string::npos) die("bad call answer");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(in[1]);
  ::close(out[0]);
}

void ourCall(const ops::appContext& ctx, const mcpregistry::Module& module) {
  auto lines = ops::executeMCPToolRaw(ctx, "echo", kArgs, module);
  if (!lines) die(lines.error().message());
  if (lines->size() != 1 || (*lines)[0] != kArgs) die("unexpected answer");
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timeMs(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  bool oursOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--print-ours-ms") == 0) {
      oursOnly = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  ::unsetenv("PLR_FIXTURE_MODE");
  char tmpl[] = "/tmp/plr-mcp-call-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const ops::appContext ctx{.home = root + "/home", .hostHome = root + "/host", .installRoot = root};
  const mcpregistry::Module module{.name = "fixture", .binaryPath = kFixture, .source = root};

  for (int i = 0; i < 20; ++i) {
    minimalCall();
    ourCall(ctx, module);
  }
  std::vector<double> floor, ours;
  for (int i = 0; i < runs; ++i) {
    // Alternate which goes first, so neither always finds a warmer system.
    if (i % 2 == 0) {
      floor.push_back(timeMs(minimalCall));
      ours.push_back(timeMs([&] { ourCall(ctx, module); }));
    } else {
      ours.push_back(timeMs([&] { ourCall(ctx, module); }));
      floor.push_back(timeMs(minimalCall));
    }
  }
  std::system(("rm -rf '" + root + "'").c_str());
  const double f = medianMs(floor), o = medianMs(ours);
  if (oursOnly) {
    std::printf("%.4f\n", o);
    return 0;
  }
  std::printf("floor: minimal client (spawn, initialize, call, kill)  median %6.3f ms\n", f);
  std::printf("executeMCPToolRaw                                    median %6.3f ms  ratio %.2f  (%d runs each)\n", o,
              o / f, runs);
  return 0;
}
