// Windows: the console's encoding and whether a standard handle is a console.
#include "platform/win_util.h"

#include "platform/console.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/env.h"
#include "platform/typed_line.h"

namespace plr::platform {

// The console's text encoding is chosen by code pages, not the environment:
// this program switches its console to UTF-8 while it runs, and the shells
// it starts set their own encodings.
std::vector<std::string> utf8ConsoleEnv() { return {}; }

namespace {

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

bool stdinIsTerminal() { return isConsole(STD_INPUT_HANDLE); }
bool stdoutIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }
bool stderrIsTerminal() { return isConsole(STD_ERROR_HANDLE); }

base::Result<TypedLine> readTypedLine(const base::Context& ctx, std::string_view prompt, bool hidden) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) return base::fail(win::lastError("read a typed line"));
  // Keys one by one, without the console's echo and without turning Ctrl-C
  // into a console event: the keys are this function's to interpret.
  if (!SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT))) {
    return base::fail(win::lastError("read a typed line"));
  }
  win::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    SetConsoleMode(in, saved);
    return base::fail(win::lastError("read a typed line"));
  }
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  TypedLine line;
  {
    const auto registration = ctx.onCancel([h = stop.get()] { SetEvent(h); });
    LineKeys keys(hidden);
    wchar_t high = 0;  // the first half of a surrogate pair
    bool ended = false;
    while (!ended) {
      if (ctx.done()) {
        line.end = TypedLine::End::kStopped;
        break;
      }
      DWORD timeout = INFINITE;
      if (const auto d = ctx.deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Context::Clock::now());
        timeout = static_cast<DWORD>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
      }
      const HANDLE waits[2] = {in, stop.get()};
      const DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout);
      if (w != WAIT_OBJECT_0) continue;  // stopped or timed out: the loop's check says why
      INPUT_RECORD rec{};
      DWORD n = 0;
      if (!ReadConsoleInputW(in, &rec, 1, &n) || n == 0) {
        line.end = TypedLine::End::kEnd;
        break;
      }
      if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
      const wchar_t ch = rec.Event.KeyEvent.uChar.UnicodeChar;
      if (ch == 0) continue;  // arrows and other keys without a character
      std::wstring unit;
      if (ch >= 0xD800 && ch <= 0xDBFF) {
        high = ch;
        continue;
      }
      if (ch >= 0xDC00 && ch <= 0xDFFF) {
        if (high == 0) continue;
        unit = {high, ch};
        high = 0;
      } else {
        unit = {ch};
      }
      const std::string bytes = base::narrow(unit);
      for (const char b : bytes) {
        if (const auto end = keys.key(static_cast<unsigned char>(b))) {
          line.end = *end;
          ended = true;
          break;
        }
      }
      const std::string out = keys.takeEcho();
      std::fwrite(out.data(), 1, out.size(), stderr);
      std::fflush(stderr);
    }
    if (line.end == TypedLine::End::kLine) line.text = std::move(keys.text());
  }
  SetConsoleMode(in, saved);
  return line;
}

}  // namespace plr::platform
