// Module discovery over a crowded directory: 1,000 files of which 100 are
// modules, plus a registry file with 100 entries. The floors, measured in the
// same run, are listing that directory with readdir alone, and listing it
// plus reading the registry file's bytes: the I/O discovery cannot avoid.
// bench/discover.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mcpregistry/registry.h"
#include "platform/platform.h"

namespace {

using namespace plr;

constexpr int kFiles = 1000;
constexpr int kModules = 100;
constexpr int kRegistryEntries = 100;

struct Fixture {
  std::string root, home, bin, registry;

  Fixture() {
    char tmpl[] = "/tmp/plr-discover-bench-XXXXXX";
    root = mkdtemp(tmpl);
    home = platform::joinPath({root, "home"});
    bin = platform::joinPath({home, "bin"});
    registry = platform::joinPath({root, "registry.json"});
    if (!platform::mkdirAll(bin, 0755)) std::abort();
    for (int i = 0; i < kFiles; ++i) {
      // Every tenth file is a module; the rest are the clutter a bin
      // directory collects (other tools, backups, downloads).
      std::string name = i % (kFiles / kModules) == 0 ? fmt::format("solvane-mcp-tool{:04d}", i)
                         : i % 3 == 0                 ? fmt::format("solvane-mcp-tool{:04d}.bak", i)
                                                      : fmt::format("other-{:04d}.dat", i);
      if (!platform::writeFile(platform::joinPath({bin, name}), "#!/bin/sh\n", 0755)) std::abort();
    }
    std::string json = "{\"installed\": {";
    for (int i = 0; i < kRegistryEntries; ++i) {
      json += fmt::format(
          "{}\"solvane-mcp-reg{:03d}\": {{\"binary_path\": \"/opt/reg{:03d}\", \"description\": \"Registry module\", "
          "\"modes\": [\"agent\"], \"approval_actions\": [\"write_files\"], \"open_url\": \"http://127.0.0.1:{}/\", "
          "\"env\": {{\"PORT\": \"{}\"}}}}",
          i == 0 ? "" : ", ", i, i, 7000 + i, 7000 + i);
    }
    json += "}}\n";
    if (!platform::writeFile(registry, json, 0644)) std::abort();
    setenv("SOLVANE_OS_MODULE_REGISTRY", registry.c_str(), 1);
    setenv("SOLVANE_OS_V3_NO_HOST_MCP", "1", 1);
    unsetenv("SOLVANE_OS_PORTABLE_ROOT");
  }
  ~Fixture() { std::system(("rm -rf '" + root + "'").c_str()); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t readdirCount(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) std::abort();
  while (dirent* e = readdir(d)) {
    benchmark::DoNotOptimize(e->d_name[0]);
    ++n;
  }
  closedir(d);
  return n;
}

size_t readBytes(const std::string& path) {
  char buf[65536];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

void BM_Discover(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto modules = mcpregistry::Discover(f.home);
    if (!modules || modules->size() != kModules + kRegistryEntries) std::abort();
    benchmark::DoNotOptimize(modules);
  }
}
BENCHMARK(BM_Discover);

void BM_FloorReaddir(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(readdirCount(f.bin));
}
BENCHMARK(BM_FloorReaddir);

void BM_FloorReaddirAndRegistry(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(readdirCount(f.bin));
    benchmark::DoNotOptimize(readBytes(f.registry));
  }
}
BENCHMARK(BM_FloorReaddirAndRegistry);

}  // namespace

BENCHMARK_MAIN();
