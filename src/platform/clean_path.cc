/*
 * Splits the path into views of the caller's text, keeps them on a stack that ".." pops, and
 * copies them only when joining at the end.
 */
#include "platform/clean_path.h"

#include <vector>

namespace plr::platform {

std::string cleanElements(std::string_view path, bool rooted, char sep, bool (*isSep)(char)) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = pos;
    while (next < path.size() && !isSep(path[next])) ++next;
    std::string_view elem = path.substr(pos, next - pos);
    pos = next + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." is never popped by the next one: "a/../../b" gives "../b", or "/b" when
      // rooted.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? std::string(1, sep) : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace plr::platform
