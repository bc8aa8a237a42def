// Modules with a user interface of their own run in the background: started
// detached from this program with their output appended to a log, found
// again later through a small JSON process record, asked about, and
// terminated on request. Each start gets a fresh random nonce, which the
// module receives in its environment and which fills the "{nonce}"
// placeholder of its interface address.
//
// The manager keeps no state besides its files: every operation reads the
// record afresh. Files live in <root>/run: "mcp-<safe name>.json" (the
// record of the current process) and "mcp-<safe name>.log" (output, appended
// across starts, never truncated).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "mcpregistry/registry.h"

namespace plr::mcpruntime {

// The runtime state of one module.
struct Status {
  std::string name;
  // The module has an executable path.
  bool installed = false;
  // A recorded process is alive and is still the one that was started.
  bool running = false;
  int64_t pid = 0;
  std::string binary;
  std::string openURL;
  std::string nonce;
  // The zero time when there is no record.
  base::Timestamp startedAt;

  friend bool operator==(const Status&, const Status&) = default;
};

struct StartResult {
  Status status;
  bool alreadyRunning = false;

  friend bool operator==(const StartResult&, const StartResult&) = default;
};

// The JSON objects of the answers: name, installed, running, pid (left out
// when 0), binary, open_url, nonce (left out when empty), started_at (always,
// RFC 3339 with nanoseconds); a start result adds already_running at the top
// level.
void writeStatus(base::JsonWriter& w, const Status& s);
void writeStartResult(base::JsonWriter& w, const StartResult& r);

// What the record file holds.
struct processRecord {
  std::string name;
  int64_t pid = 0;
  std::string binary;
  std::string openURL;
  std::string nonce;
  base::Timestamp startedAt;

  friend bool operator==(const processRecord&, const processRecord&) = default;
};

class Manager {
 public:
  explicit Manager(std::string root) : root_(std::move(root)) {}

  // The module's state. A record whose process has gone, or whose id now
  // belongs to a process started after the record was written, is stale and
  // is deleted. Never fails.
  base::Result<mcpruntime::Status> Status(const mcpregistry::Module& module) const;

  // Starts the module in the background unless it is already running.
  // extraEnv entries (NAME=VALUE) come after this program's environment
  // (less the withheld variables, platform::childEnviron) and before the
  // module's own; a later entry for a name wins, and the module's own may
  // name a withheld variable.
  base::Result<StartResult> Start(const std::vector<std::string>& extraEnv, const mcpregistry::Module& module) const;

  // Terminates the recorded process (with its process group) when it is
  // still the one that was started, and deletes the record. name has no
  // "solvane-mcp-" prefix. Never fails.
  base::Result<mcpruntime::Status> Stop(std::string_view name) const;

  const std::string& root() const { return root_; }
  std::string runDir() const;
  std::string recordPath(std::string_view name) const;
  std::string logPath(std::string_view name) const;

  // The record of name; present is false (and the record empty) when the
  // file is missing, unreadable, not a record, or holds a pid below 1.
  struct RecordLookup {
    processRecord record;
    bool present = false;
  };
  RecordLookup readRecord(std::string_view name) const;
  base::Status writeRecord(const processRecord& record) const;

 private:
  std::string root_;
};

Manager NewManager(std::string root);

// The name with everything but A-Z, a-z, 0-9, "-", "." and "_" dropped
// (after trimming); "unknown" when nothing is left.
std::string safeName(std::string_view name);

// 16 bytes of the secure random source as 32 lowercase hex digits.
base::Result<std::string> newNonce();

// The module's address, trimmed, with every "{nonce}" replaced by the nonce
// when there is one.
std::string effectiveOpenURL(std::string_view nonce, const mcpregistry::Module& module);

// Whether a process with this id exists; ids below 1 never do.
bool processAlive(int64_t pid);

// The indented JSON of a record with its final line feed, and its reading.
std::string encodeRecord(const processRecord& record);
base::Result<processRecord> decodeRecord(std::string_view text);

}  // namespace plr::mcpruntime
