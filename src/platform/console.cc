// A foreground child on our console is an attached child found through PATH:
// both halves start it with runAttached, which keeps terminal interrupts the
// child's business while it runs.
#include "platform/console.h"

#include "base/quote.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/typed_line.h"

namespace plr::platform {

using base::fail;

base::Result<int> runInConsole(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  if (argv.empty() || argv[0].empty()) return fail("exec: no command");
  const std::string program = startPath(argv[0]);
  if (program.empty()) return base::failf("exec: {}: {}", base::quote(argv[0]), kNotFoundInPath);
  ProcessSpec proc;
  proc.path = program;
  proc.args.assign(argv.begin() + 1, argv.end());
  proc.env = childEnviron(extraEnv);
  auto st = runAttached(proc);
  if (!st) return fail(st.error().wrap("fork/exec " + program));
  if (st->signal != 0) return fail(st->describe());
  // Windows exit codes are unsigned; the caller sees the same bits.
  return st->code;
}

namespace {

constexpr unsigned char kCtrlC = 3, kCtrlD = 4, kBackspace = 8, kCtrlU = 21, kCtrlZ = 26, kEsc = 27, kDelete = 127;
// The longest line taken; keys beyond it are ignored.
constexpr size_t kMaxTypedBytes = 65536;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void LineKeys::eraseOne() {
  if (text_.empty()) return;
  while (text_.size() > 1 && continuation(static_cast<unsigned char>(text_.back()))) text_.pop_back();
  text_.pop_back();
  echo_ += "\b \b";
}

std::optional<TypedLine::End> LineKeys::key(unsigned char c) {
  if (escape_ == 1) {
    escape_ = c == '[' || c == 'O' ? 2 : 0;
    return std::nullopt;
  }
  if (escape_ == 2) {
    if (c >= 0x40 && c <= 0x7E) escape_ = 0;
    return std::nullopt;
  }
  switch (c) {
    case '\r':
    case '\n':
      echo_ += "\n";
      return TypedLine::End::kLine;
    case kCtrlC:
      echo_ += "^C\n";
      return TypedLine::End::kInterrupted;
    case kCtrlD:
    case kCtrlZ:
      if (!text_.empty()) return std::nullopt;
      echo_ += "\n";
      return TypedLine::End::kEnd;
    case kBackspace:
    case kDelete:
      eraseOne();
      return std::nullopt;
    case kCtrlU:
      while (!text_.empty()) eraseOne();
      return std::nullopt;
    case kEsc:
      escape_ = 1;
      return std::nullopt;
    default:
      break;
  }
  if (c < 0x20 || text_.size() >= kMaxTypedBytes) return std::nullopt;
  text_ += static_cast<char>(c);
  if (!hidden_) {
    echo_ += static_cast<char>(c);
  } else if (!continuation(c)) {
    echo_ += '*';
  }
  return std::nullopt;
}

}  // namespace plr::platform
