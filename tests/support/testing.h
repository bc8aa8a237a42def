// Small helpers shared by the tests: a temporary directory removed with
// everything in it, an environment variable or the umask changed for one
// scope, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/platform.h"

namespace plr::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "plr-test-") : path_(platform::makeTempDir(prefix).value()) {}
  ~TempDir() { [[maybe_unused]] auto st = platform::removeAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return platform::joinPath({path_, name}); }

 private:
  std::string path_;
};

// Sets, or with no value removes, an environment variable of this process
// until the end of the scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  // A null value removes the variable.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      [[maybe_unused]] auto st = platform::setEnv(name_, *value);
    } else {
      [[maybe_unused]] auto st = platform::unsetEnv(name_);
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

#ifndef _WIN32
// Sets this process's umask (which its children inherit) until the end of
// the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};
#endif

// Polls pred every 10 ms until it holds, for about ten seconds at most: for
// what the system reaches shortly after something else happened (a process
// that ends after its signal). Returns whether it held.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace plr::testing
