// POSIX: the locale entries for UTF-8 text and whether a standard stream is
// a terminal.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "base/env.h"
#include "base/strings.h"
#include "platform/typed_line.h"

namespace plr::platform {

namespace {

bool isUtf8Locale(std::string_view value) {
  const std::string lower = base::toLowerAscii(value);
  return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

}  // namespace

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::vector<std::string> utf8ConsoleEnv() {
  const std::string all = base::envValue("LC_ALL");
  // LC_ALL overrides the other locale variables, so once it is set only replacing it has an
  // effect.
  if (!all.empty()) return isUtf8Locale(all) ? std::vector<std::string>{} : std::vector<std::string>{"LC_ALL=C.UTF-8"};
  const std::string ctype = base::envValue("LC_CTYPE");
  if (!ctype.empty()) {
    return isUtf8Locale(ctype) ? std::vector<std::string>{} : std::vector<std::string>{"LC_CTYPE=C.UTF-8"};
  }
  const std::string lang = base::envValue("LANG");
  if (lang.empty()) return {"LANG=C.UTF-8"};
  // LANG is only the fallback, so overriding LC_CTYPE changes the character type and leaves the
  // other categories to LANG.
  return isUtf8Locale(lang) ? std::vector<std::string>{} : std::vector<std::string>{"LC_CTYPE=C.UTF-8"};
}

base::Result<TypedLine> readTypedLine(const base::Context& ctx, std::string_view prompt, bool hidden) {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return base::fail(base::Error::fromErrno("read a typed line", errno));
  // Keys one by one, without echo and without turning Ctrl-C into a signal:
  // the keys are this function's to interpret.
  termios raw = saved;
  // Output flags stay untouched, so the terminal still treats an echoed newline as it did before.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return base::fail(base::Error::fromErrno("read a typed line", errno));
  int wake[2] = {-1, -1};
  // The pipe lets a cancel wake the poll below. Non-blocking keeps the callback's write from
  // stalling whoever cancels.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return base::fail(base::Error::fromErrno("read a typed line", errno));
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  TypedLine line;
  {
    // The inner block ends this registration before the pipe is closed; a callback after that
    // could write to a reused descriptor.
    const auto registration = ctx.onCancel([fd = wake[1]] { [[maybe_unused]] auto n = ::write(fd, "x", 1); });
    LineKeys keys(hidden);
    auto echo = [&] {
      const std::string out = keys.takeEcho();
      std::fwrite(out.data(), 1, out.size(), stderr);
      std::fflush(stderr);
    };
    while (true) {
      if (ctx.done()) {
        line.end = TypedLine::End::kStopped;
        break;
      }
      int timeout = -1;
      if (const auto d = ctx.deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
        // The cast drops fractions, so one millisecond is added: with 0.4 ms left the wait is 1,
        // not a busy loop of zeros. A deadline already passed gives 0, and one further off than a
        // minute is waited for in rounds.
        timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno == EINTR) continue;
      // A cancel wins over a key that arrived at the same moment. The wake byte is left unread,
      // since the loop ends on ctx.done().
      if (n <= 0 || fds[1].revents != 0) continue;  // the loop's check says why
      unsigned char c = 0;
      const ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read error other than the two retried above counts as the end of input, like a read of
      // zero bytes.
      if (got <= 0) {
        line.end = TypedLine::End::kEnd;
        break;
      }
      const auto end = keys.key(c);
      // Echoed before the end is acted on, so that the closing newline or "^C" still appears.
      echo();
      if (end) {
        line.end = *end;
        break;
      }
    }
    // With any other end, what was typed so far is dropped and text stays empty.
    if (line.end == TypedLine::End::kLine) line.text = std::move(keys.text());
  }
  ::close(wake[0]);
  ::close(wake[1]);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return line;
}

}  // namespace plr::platform
