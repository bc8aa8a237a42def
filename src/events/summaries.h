// What run lists show of each run, kept between requests by a long-lived
// reader of the runs (the bridge): each log is read once, and afterwards
// only when its size or modification time changed, and then only from where
// the previous read stopped (a log that shrank or was replaced is read again
// whole). A command that lists runs once has nothing to keep and reads the
// logs itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "events/reader.h"
#include "events/store.h"
#include "platform/platform.h"

namespace plr::events {

struct RunSummary {
  std::string runId;
  size_t count = 0;
  std::string status;   // the last event's type; "unknown" while there is none
  std::string message;  // the first event's message
  base::Timestamp created;  // the first event's time
  base::Timestamp updated;  // the last event's time
};

class SummaryCache {
 public:
  // Brings the summaries up to date and hands each run's to visit, in the
  // store's order (newest run id first). Runs whose log cannot be read are
  // left out, as are those that are gone. visit runs under the cache's lock:
  // it must not call back into the cache.
  base::Status visit(const Store& store, const std::function<void(const RunSummary&)>& visit);

 private:
  struct Entry {
    explicit Entry(LogReader r) : reader(std::move(r)) {}
    LogReader reader;
    std::optional<platform::FileStamp> stamp;  // of the log when last read
    bool readable = false;
    RunSummary summary;
    uint64_t seen = 0;  // the visit that last listed the run
  };
  void refresh(Entry& entry);

  std::mutex mu_;
  std::string root_;  // of the store the entries were read from
  std::unordered_map<std::string, Entry> entries_;
  uint64_t visits_ = 0;
};

}  // namespace plr::events
