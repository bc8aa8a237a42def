#include "base/env.h"

#include <cstdlib>

#include "base/strings.h"

namespace plr::base {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  return trimmed(v);
}

}  // namespace plr::base
