/*
 * Fills the in-memory history from its file and adds typed lines to both. load() replaces whatever
 * entries_ held; add() asks keeps() about the last of those entries, so a line repeating the
 * newest stored one is only noticed after load() has run. Both keep entries_ within limit_.
 */
#include "tui/history.h"

#include <cstddef>
#include <iterator>

#include "platform/platform.h"

namespace plr::tui {

namespace {

constexpr unsigned kHistoryMode = platform::kPrivateFileMode;

}  // namespace

base::Status History::load() {
  entries_.clear();
  if (platform::statKind(path_) == platform::FileKind::kMissing) return {};
  auto text = platform::readFile(path_);
  if (!text) return base::fail(text.error());
  std::vector<std::string> all;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    // Empty lines are passed over. A last line without a line feed still counts, since end then
    // falls on the text's size.
    if (end > at) all.emplace_back(*text, at, end - at);
    at = end + 1;
  }
  // With five lines and a limit of 3, skip is 2 and the last three remain.
  const size_t skip = all.size() > limit_ ? all.size() - limit_ : 0;
  entries_.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(skip)),
                  std::make_move_iterator(all.end()));
  if (all.size() >= 2 * limit_) {
    std::string kept;
    for (const std::string& e : entries_) kept.append(e).push_back('\n');
    // Written beside the file and moved over it, so a crash halfway leaves
    // the old history rather than half of it.
    if (auto st = platform::replaceFile(path_, kept, kHistoryMode); !st) return st;
  }
  return {};
}

bool History::keeps(std::string_view line) const {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;
  return entries_.empty() || entries_.back() != line;
}

base::Result<bool> History::add(std::string_view line) {
  if (!keeps(line)) return false;
  entries_.emplace_back(line);
  // One erase is enough, because each call adds a single entry.
  if (entries_.size() > limit_) entries_.erase(entries_.begin());
  std::string record(line);
  record.push_back('\n');
  if (auto st = platform::appendFile(path_, record, kHistoryMode); !st) return base::fail(st.error());
  return true;
}

}  // namespace plr::tui
