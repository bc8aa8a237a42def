// A program under a pseudo-terminal, as a person at a terminal meets it:
// typed into, its screen read back.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace plr::e2e {

class PtySession {
 public:
  PtySession(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd) {
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 120;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads until what was shown since the last take() ends with the text, or
  // the time is up.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil(limit, [&] {
      return screen_.size() >= taken_ + text.size() &&
             screen_.compare(screen_.size() - text.size(), text.size(), text) == 0;
    });
  }
  // Reads until the text was shown and, after it, what is shown ends with
  // `then`. A line being edited redraws the prompt; only the prompt after the
  // line's own answer may count as the next one.
  bool waitFor(const std::string& text, const std::string& then,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil(limit, [&] {
      const size_t at = screen_.find(text, taken_);
      return at != std::string::npos && screen_.size() >= at + text.size() + then.size() &&
             screen_.compare(screen_.size() - then.size(), then.size(), then) == 0;
    });
  }
  // Reads until what was shown since the last take() holds the text.
  bool waitForShown(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil(limit, [&] { return screen_.find(text, taken_) != std::string::npos; });
  }
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds limit, Pred done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void type(const std::string& line) { press(line + "\r"); }
  // Keys as the terminal sends them, without Enter.
  void press(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  pid_t pid() const { return pid_; }
  // The exit status; -1 after a signal ended the program, -2 when it has
  // not ended within 20 seconds.
  int wait() {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -2;
      usleep(10000);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Everything shown since the last call.
  std::string take() {
    std::string s = screen_.substr(taken_);
    taken_ = screen_.size();
    return s;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string screen_;
  size_t taken_ = 0;
};

}  // namespace plr::e2e
