// Appending through the event store against the floor: a loop of
// open(O_APPEND) + write + close of the same lines. Prints the median time
// of each over several rounds and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "events/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/plr-append-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  auto store = plr::events::Store::New(root);
  if (!store) return 1;

  // The store's own encoding of a typical event, reused by the floor so
  // both write the same bytes.
  plr::events::Event sample{.runId = "run_bench", .type = "tool.result", .agentId = "main-orchestrator",
                            .moduleId = "event-store", .message = "Run history loaded."};
  sample.payload["event_count"] = 3;
  sample.createdAt = plr::base::Timestamp::fromUnixNanos(1740839103123456789);
  sample.id = "evt_1740839103123456789";
  const std::string line = plr::events::encodeEvent(sample) + "\n";

  // The floor writes a log of the same shape (runs/<id>/events.jsonl), so
  // both pay the same path lookups; the two alternate which goes first.
  const std::string floorDir = root + "/runs/run_floor";
  const std::string floorPath = floorDir + "/events.jsonl";
  auto viaStore = [&] {
    for (int i = 0; i < count; ++i) {
      plr::events::Event e = sample;
      e.id.clear();
      e.createdAt = {};
      if (!store->Append(std::move(e))) return false;
    }
    return true;
  };
  auto viaFloor = [&] {
    for (int i = 0; i < count; ++i) {
      const int fd = ::open(floorPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
      ::close(fd);
    }
    return true;
  };
  auto timed = [](auto&& body, std::vector<double>& into) {
    const auto t0 = Clock::now();
    if (!body()) return false;
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  };
  std::vector<double> storeTimes, floorTimes;
  for (int r = 0; r < rounds; ++r) {
    std::system(("rm -rf '" + root + "/runs'").c_str());
    std::system(("mkdir -p '" + floorDir + "'").c_str());
    const bool ok = r % 2 == 0 ? timed(viaStore, storeTimes) && timed(viaFloor, floorTimes)
                               : timed(viaFloor, floorTimes) && timed(viaStore, storeTimes);
    if (!ok) return 1;
  }
  const double s = median(storeTimes), f = median(floorTimes);
  std::printf("append %d events: store %.1f ms, open+write+close floor %.1f ms, ratio %.2f\n", count, s, f, s / f);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
