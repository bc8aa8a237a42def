// Reads one run's log from where the previous read stopped, with the log's
// own line rules: a line ends at a line feed, a carriage return before it is
// dropped, blank lines are skipped, a line may hold at most kMaxLineBytes
// bytes before its line feed. Memory stays bounded whatever the log's size:
// the log is read in chunks and every event is handed on as it is decoded.
//
// A last line without its line feed is either whole (its writer's line feed
// is not visible yet; a prefix of a compact JSON object never decodes as
// one) or a line still being written, or the torn tail of a crash. It is
// read when it decodes, and counted as not there yet when it does not; a
// line handed on that way is not handed on again once its line feed comes.
//
// Logs are only ever appended to, so the whole lines already read stay as
// they were. A log that shrank, or whose bytes before the read position
// changed (it was replaced), is read again from its start: event indexes
// then count from 0 again, which callers see through count().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "events/event.h"

namespace plr::events {

// The reader's limit for one line, before its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

// The tag of an error that comes from a line that does not decode (as
// opposed to a line that is too long or a failed read).
inline constexpr std::string_view kDecodeErrorTag = "events.decode";

class LogReader {
 public:
  explicit LogReader(std::string path) : path_(std::move(path)) {}
  // A reader that starts at a line of the log another reader found (see
  // Limits::markIndex): offset is where that line begins and index the
  // index of its event. It trusts the bytes before offset unseen.
  LogReader(std::string path, uint64_t offset, size_t index)
      : path_(std::move(path)), offset_(offset), count_(index) {}

  struct Limits {
    bool withPayload = true;
    // Events with a lower index are decoded (a bad line is found wherever
    // it is) but not handed on.
    size_t skipBefore = 0;
    // The read stops after the line that brings the bytes of the lines
    // handed on to this many; more() then says whether the log holds more.
    size_t maxBytes = std::numeric_limits<size_t>::max();
    // The read stops before the event with this index.
    size_t endBefore = std::numeric_limits<size_t>::max();
    // Where the line of the event with this index begins is kept as
    // markOffset().
    size_t markIndex = std::numeric_limits<size_t>::max();
  };
  using Visit = std::function<void(size_t index, Event&& e)>;
  // As Visit, with the line the event was decoded from (valid during the
  // call): for a reader that needs a member's text exactly as written.
  using VisitLine = std::function<void(size_t index, Event&& e, std::string_view line)>;

  // Hands the events appended since the previous read to visit, in file
  // order, with their index in the log. A missing log is an empty one. On
  // an error the events before the failing line have been handed on, and
  // the next read starts again from the log's beginning.
  base::Status read(const Limits& limits, const Visit& visit);
  base::Status readLines(const Limits& limits, const VisitLine& visit);

  // Events in the log up to where the reader stands.
  size_t count() const { return count_; }
  // The type of the last of them and the message of the first; empty when
  // there are none.
  const std::string& lastType() const { return lastType_; }
  const std::string& firstMessage() const { return firstMessage_; }
  // Whether the last read stopped at its byte limit before the end.
  bool more() const { return more_; }
  // Where the line of the event Limits::markIndex asked for begins, once a
  // read has come to it.
  std::optional<uint64_t> markOffset() const { return markOffset_; }
  const std::string& path() const { return path_; }

 private:
  void reset();

  std::string path_;
  uint64_t offset_ = 0;   // bytes of whole lines already read
  std::string seam_;      // the last bytes before offset_, to recognise the log
  std::string pending_;   // a last line without line feed already handed on
  size_t count_ = 0;
  std::string lastType_;
  std::string firstMessage_;
  bool more_ = false;
  std::optional<uint64_t> markOffset_;
};

}  // namespace plr::events
