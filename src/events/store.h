// The event store: one append-only events.jsonl per run under
// <root>/runs/<run_id>/. It holds no open file, cache or lock; every append
// opens the log in append mode and writes one whole line in a single write,
// so any number of stores in any number of processes may append at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "events/event.h"
#include "events/reader.h"

namespace plr::events {

// The result of List: the events read, and an error when reading stopped
// early. A decoding error comes with no events; a too-long line or a read
// failure comes with the events before it.
struct ListResult {
  std::vector<Event> events;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

class Store {
 public:
  // Creates <root>/runs (and missing parents).
  static base::Result<Store> New(std::string root);

  const std::string& Root() const { return root_; }
  std::string runsDir() const;
  std::string logPath(std::string_view runId) const;

  // Completes the event (id, time) and appends it as one line. An event
  // whose line would be longer than the reader's limit (kMaxLineBytes) is
  // refused with an error that names the limit, and nothing is written.
  base::Result<Event> Append(Event e) const;
  ListResult List(std::string_view runId) const;
  // Reads the run's log and hands each event to visit in file order, without
  // keeping them: the way to read a long log. Returns the error List would
  // report. visit sees the events before a bad line too, so a caller that
  // must not act on a log with a bad line collects first and acts after.
  base::Status Scan(std::string_view runId, bool withPayload,
                    const std::function<void(Event&&)>& visit) const;
  // Scan, with the line each event was decoded from (valid during visit):
  // for a reader that needs a payload member's text exactly as written.
  base::Status ScanLines(std::string_view runId, bool withPayload,
                         const std::function<void(Event&&, std::string_view line)>& visit) const;
  // A reader of the run's log that starts at its beginning; the way to
  // follow a log as it grows.
  base::Result<LogReader> Reader(std::string_view runId) const;
  // Names of the run directories, in descending byte order (newest first).
  base::Result<std::vector<std::string>> RunIDs() const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

// Whether a run id can stand as one directory name under the runs directory.
base::Status checkRunID(std::string_view runId);

}  // namespace plr::events
