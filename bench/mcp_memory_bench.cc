// A client's memory whatever the module sends. Every case runs in a fresh
// process (this program run again with the case's name) that reports its
// peak resident set (VmHWM). The floor is an ordinary tools/list and call;
// the other cases make the same requests of modules that send far more than
// a client may keep.
//
// usage: mcp_memory_bench
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mcp/client.h"

namespace {

using namespace plr;
using namespace std::chrono_literals;

const std::string kFixture = PLR_MCP_FIXTURE;

struct Case {
  const char* name;
  const char* what;
  std::vector<std::string> env;
  int calls;
  // The tools/list failure the case must end in; empty when it must work.
  const char* listError;
};

const Case kCases[] = {
    {"normal", "ordinary answers (the floor)", {"PLR_FIXTURE_MODE=normal"}, 1, ""},
    {"stdout-flood",
     "64 MiB of 64 KiB notification lines before each answer",
     {"PLR_FIXTURE_MODE=stdout-flood"},
     1,
     ""},
    {"ping-flood", "100,000 pings before each answer, module not reading", {"PLR_FIXTURE_MODE=ping-flood"}, 1, ""},
    {"stderr-flood", "1.2 MiB on standard error before each of 20 answers", {"PLR_FIXTURE_MODE=stderr-flood"}, 20, ""},
    {"huge",
     "one 64 MiB answer line",
     {"PLR_FIXTURE_MODE=huge", "PLR_FIXTURE_LINE_BYTES=67108864"},
     0,
     "mcp: response line exceeds 65535 bytes"},
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void runCase(const Case& c) {
  const base::Context ctx = base::Context::withTimeout(base::Context(), 120s);
  auto client = mcp::NewClientEnv(ctx, c.env, kFixture, {});
  if (!client) die(client.error().message());
  auto tools = (*client)->ListTools(ctx);
  if (*c.listError != '\0') {
    if (tools || tools.error().message() != c.listError) die(std::string(c.name) + ": tools/list did not fail");
  } else if (!tools || tools->size() != 5) {
    die(std::string(c.name) + ": tools/list: " + (tools ? "wrong tools" : tools.error().message()));
  }
  for (int i = 0; i < c.calls; ++i) {
    auto r = (*client)->CallTool(ctx, "echo", R"({"i":1})");
    if (!r || r->content.size() != 1 || r->content[0].text != R"({"i":1})") die(std::string(c.name) + ": call");
  }
  [[maybe_unused]] auto st = (*client)->Close();
  std::printf("%ld\n", peakKiB());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    for (const Case& c : kCases) {
      if (std::strcmp(argv[1], c.name) == 0) {
        runCase(c);
        return 0;
      }
    }
    die(std::string("unknown case ") + argv[1]);
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = '\0';
  long floor = 0;
  for (const Case& c : kCases) {
    FILE* child = ::popen((std::string("'") + self + "' " + c.name).c_str(), "r");
    if (child == nullptr) die("popen");
    long kib = -1;
    if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
    if (::pclose(child) != 0 || kib < 0) die(std::string(c.name) + " failed");
    if (floor == 0) floor = kib;
    std::printf("%-13s peak RSS %6.1f MiB  (+%5.1f MiB over the floor)  %s\n", c.name, kib / 1024.0,
                (kib - floor) / 1024.0, c.what);
  }
  return 0;
}
