// Follows one run's log for the long poll and the event stream. Each read
// gives what the event store's List would give at that moment (the number of
// events, the last type, the same errors) but decodes only the lines appended
// since the previous read: logs are append-only, so the whole lines already
// seen stay as they were. A log that shrank, or whose bytes before the read
// position changed, is read again from the start. Events before the caller's
// position are counted, not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "events/store.h"

namespace plr::bridge {

class EventTail {
 public:
  EventTail(std::shared_ptr<const events::Store> store, std::string runId);

  struct View {
    size_t count = 0;      // events in the run
    std::string lastType;  // type of the last event, empty when none
    // The events from index `from` on (only when there is no error).
    std::vector<events::Event> events;
    std::optional<base::Error> error;
  };
  // The run as it is now. `from` must not decrease between calls.
  View read(size_t from);

 private:
  void reset();
  View fromList(size_t from);

  std::shared_ptr<const events::Store> store_;
  std::string runId_;
  std::string path_;
  uint64_t offset_ = 0;  // bytes of whole lines already decoded
  std::string seam_;     // the last bytes before offset_, to recognise the file
  size_t count_ = 0;     // events in those bytes
  std::string lastType_;
  size_t keepFrom_ = 0;
  // Decoded events with index >= keepFrom_, oldest first.
  std::vector<std::pair<size_t, events::Event>> kept_;
};

}  // namespace plr::bridge
