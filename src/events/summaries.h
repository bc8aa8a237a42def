// What run lists show of each run, kept between requests by a long-lived
// reader of the runs (the bridge): each log is read once, and afterwards
// only when its size or modification time changed, and then only from where
// the previous read stopped (a log that shrank or was replaced is read again
// whole). Where the system reports changes (platform::DirWatch), only runs
// it names are looked at, and the runs directory is listed again only when
// its entries changed; elsewhere every log's stamp is taken on each visit.
// A command that lists runs once has nothing to keep: visitRunSummaries
// reads each log once and forgets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "events/reader.h"
#include "events/store.h"
#include "platform/dir_watch.h"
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

using SummaryVisit = std::function<void(const RunSummary&)>;

// Reads what was added to a run's log since reader last stopped and brings
// summary (whose runId the caller sets) up to date with it.
base::Status readSummary(LogReader& reader, RunSummary& summary);

// Hands on each run's summary in the store's order (newest run id first),
// reading each log once as it goes; a log that cannot be read ends the
// visit with "run <id>: <why>".
base::Status visitRunSummaries(const Store& store, const SummaryVisit& visit);

class SummaryCache {
 public:
  // watchChanges false: every visit looks at every log (as where the
  // system reports no changes).
  explicit SummaryCache(bool watchChanges = true) : watchChanges_(watchChanges) {}

  using Visit = SummaryVisit;
  // Brings the summaries up to date and hands each run's to visit, in the
  // store's order (newest run id first). Runs whose log cannot be read are
  // left out, as are those that are gone. visit runs under the cache's lock:
  // it must not call back into the cache.
  base::Status visit(const Store& store, const Visit& visit);
  // The same, but only when what it would hand on may differ from what the
  // visit that set version handed on; version is then set anew. True when
  // it visited.
  base::Result<bool> visitIfChanged(const Store& store, uint64_t& version, const Visit& visit);

  // How many logs the last visit looked at (took the stamp of).
  size_t looked() const;
  // Whether the last visit learned of changes from the system.
  bool watching() const;

 private:
  struct Entry {
    explicit Entry(LogReader r) : reader(std::move(r)) {}
    LogReader reader;
    std::optional<platform::FileStamp> stamp;  // of the log when last read
    bool readable = false;
    bool watched = false;  // changes to its directory are reported
    uint64_t listed = 0;   // the listing that last named it
    RunSummary summary;
  };
  // Takes the log's stamp and reads what was added when it changed; true
  // when the summary may have changed.
  bool refresh(Entry& entry);
  // Watches the run's directory (where there is a watch), then refreshes.
  void look(Entry& entry);
  // Brings everything up to date under mu_.
  base::Status update(const Store& store);

  const bool watchChanges_;
  mutable std::mutex mu_;
  std::string root_;  // of the store the entries were read from
  std::unordered_map<std::string, Entry> entries_;
  std::vector<Entry*> order_;  // the listed runs in the store's order
  bool listed_ = false;
  uint64_t listings_ = 0;
  std::unique_ptr<platform::DirWatch> watch_;
  size_t unwatched_ = 0;  // listed runs whose changes are not reported
  uint64_t version_ = 1;  // moves whenever a summary or the list may have changed
  size_t looked_ = 0;
};

}  // namespace plr::events
