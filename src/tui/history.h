// The session's line history, kept across sessions in one file: a line per
// entry, oldest first. Every kept line is appended at once, so sessions open
// side by side all keep theirs; loading takes the last `limit` entries and,
// once the file has grown to twice that, writes it back shortened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plr::tui {

class History {
 public:
  // The file holds what people typed, tasks among them: it is created
  // readable by its owner only.
  explicit History(std::string path, size_t limit = 1000) : path_(std::move(path)), limit_(limit) {}

  // Reads the file; a missing file is an empty history.
  base::Status load();
  const std::vector<std::string>& entries() const { return entries_; }

  // Whether a typed line is kept: not empty, not starting with a blank (a
  // way to keep a line out of the history), not the same as the entry
  // before it.
  bool keeps(std::string_view line) const;
  // Keeps the line when keeps() says so, in memory and in the file.
  // Returns whether it was kept; a failed write is an error (the line stays
  // in memory).
  base::Result<bool> add(std::string_view line);

 private:
  std::string path_;
  size_t limit_;
  std::vector<std::string> entries_;
};

}  // namespace plr::tui
