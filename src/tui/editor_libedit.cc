// POSIX terminals: the line editor is libedit (BSD licence), in its emacs
// key map with the bindings people expect from other shells added.
#include <fcntl.h>
#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <cstring>

#include "base/error.h"
#include "tui/editor.h"

namespace plr::tui {

namespace {

// Marks the prompt's colour sequences for libedit, which must not count
// them as columns: each sequence goes between two kPromptIgnore bytes.
constexpr char kPromptIgnore = '\1';

// libedit shows such a sequence together with the one visible character
// after it: sequences that touch are joined into one, and sequences at the
// very end of the prompt (which libedit would drop) are returned in trailing
// for the editor to write itself once the prompt is shown.
std::string markedPrompt(std::string_view prompt, std::string& trailing) {
  std::string out;
  std::string pending;
  trailing.clear();
  size_t at = 0;
  while (at < prompt.size()) {
    if (prompt[at] == '\x1b' && at + 1 < prompt.size() && prompt[at + 1] == '[') {
      const size_t end = prompt.find('m', at);
      if (end != std::string_view::npos) {
        pending.append(prompt.substr(at, end + 1 - at));
        at = end + 1;
        continue;
      }
    }
    if (!pending.empty()) {
      out += kPromptIgnore;
      out += pending;
      out += kPromptIgnore;
      pending.clear();
    }
    out += prompt[at++];
  }
  trailing = std::move(pending);
  return out;
}

// libedit reads and shows characters through the C library's multibyte
// conversion: typed UTF-8 needs a UTF-8 character-type locale, whatever
// the environment chose (plr speaks UTF-8 everywhere).
void useUtf8Characters() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C");
}

class LibeditEditor final : public LineEditor {
 public:
  LibeditEditor(const History& history, Completer complete) : complete_(std::move(complete)) {
    useUtf8Characters();
    // stop() wakes a waiting read through this pipe.
    if (::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
    hist_ = history_init();
    ::history(hist_, &event_, H_SETSIZE, 1000);
    for (const std::string& entry : history.entries()) ::history(hist_, &event_, H_ENTER, entry.c_str());

    el_ = el_init("plr", stdin, stdout, stderr);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    // Ctrl-C while editing is a key (abandon the line), not a signal; while
    // a command runs the terminal is back in its own mode and Ctrl-C
    // interrupts as usual.
    el_set(el_, EL_SETTY, "-d", "-isig", nullptr);
    el_set(el_, EL_PROMPT_ESC, &LibeditEditor::promptOf, kPromptIgnore);
    el_set(el_, EL_GETCFN, &LibeditEditor::readChar);
    el_set(el_, EL_HIST, ::history, hist_);
    // Added through the wide interface: the narrow one keeps copies of the
    // names that el_end never frees, whereas these literals live on.
    el_wset(el_, EL_ADDFN, L"plr-interrupt", L"abandon the line", &LibeditEditor::onInterrupt);
    el_wset(el_, EL_ADDFN, L"plr-complete", L"complete the word", &LibeditEditor::onComplete);
    struct Binding {
      const char* key;
      const char* function;
    };
    static constexpr Binding kBindings[] = {
        {"^C", "plr-interrupt"},
        {"^I", "plr-complete"},
        {"^R", "em-inc-search-prev"},
        {"^W", "ed-delete-prev-word"},
        {"^U", "em-kill-line"},
        {"\\e[1;5D", "ed-prev-word"},  // Ctrl-Left
        {"\\e[1;5C", "em-next-word"},  // Ctrl-Right
        {"\\e[1;3D", "ed-prev-word"},  // Alt-Left
        {"\\e[1;3C", "em-next-word"},  // Alt-Right
        {"\\e[H", "ed-move-to-beg"},
        {"\\e[F", "ed-move-to-end"},
        {"\\eOH", "ed-move-to-beg"},
        {"\\eOF", "ed-move-to-end"},
        {"\\e[1~", "ed-move-to-beg"},
        {"\\e[4~", "ed-move-to-end"},
        {"\\e[7~", "ed-move-to-beg"},
        {"\\e[8~", "ed-move-to-end"},
        {"\\e[3~", "ed-delete-next-char"},
        {"\\e[3;5~", "em-delete-next-word"},  // Ctrl-Delete
    };
    for (const Binding& b : kBindings) el_set(el_, EL_BIND, b.key, b.function, nullptr);
  }

  ~LibeditEditor() override {
    el_end(el_);
    history_end(hist_);
    for (const int fd : stopPipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  LibeditEditor(const LibeditEditor&) = delete;
  LibeditEditor& operator=(const LibeditEditor&) = delete;

  base::Result<Outcome> read(std::string_view prompt, std::string& line) override {
    if (stopped_.load()) return Outcome::kStopped;
    prompt_ = markedPrompt(prompt, promptTrailing_);
    interrupted_ = false;
    tail_.clear();
    el_resize(el_);
    // The terminal goes into edit mode before the prompt is shown: keys
    // pressed as soon as it appears must not meet the cooked terminal
    // (which would take Ctrl-V, Ctrl-R or Ctrl-C itself).
    el_set(el_, EL_PREP_TERM, 1);
    int count = 0;
    const char* got = el_gets(el_, &count);
    const int err = errno;
    if (stopped_.load()) {
      // The line being typed is dropped; the session's last line ends.
      std::fwrite("\n", 1, 1, stdout);
      std::fflush(stdout);
      return Outcome::kStopped;
    }
    if (interrupted_) {
      // What stood right of the cursor is written again, so "^C" lands at
      // the end of the abandoned line.
      const std::string note = tail_ + "^C\n";
      std::fwrite(note.data(), 1, note.size(), stdout);
      std::fflush(stdout);
      return Outcome::kInterrupted;
    }
    if (got == nullptr) {
      if (count < 0) return base::fail(base::Error::fromErrno("tui: read input", err));
      return Outcome::kEnd;
    }
    line.assign(got, static_cast<size_t>(count));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return Outcome::kLine;
  }

  void remember(std::string_view line) override {
    const std::string entry(line);
    ::history(hist_, &event_, H_ENTER, entry.c_str());
  }

  void stop() override {
    stopped_.store(true);
    if (stopPipe_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(stopPipe_[1], &byte, 1);
    }
  }

 private:
  static LibeditEditor* self(EditLine* el) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    return static_cast<LibeditEditor*>(data);
  }

  static const char* promptOf(EditLine* el) {
    LibeditEditor* me = self(el);
    me->promptShown_ = true;
    return me->prompt_.c_str();
  }

  // Reads one character from the terminal, as libedit's own reader does,
  // after writing what ends the prompt when libedit has just shown it.
  static int readChar(EditLine* el, wchar_t* out) {
    LibeditEditor* me = self(el);
    if (me->promptShown_ && !me->promptTrailing_.empty()) {
      std::fwrite(me->promptTrailing_.data(), 1, me->promptTrailing_.size(), stdout);
      std::fflush(stdout);
    }
    me->promptShown_ = false;
    char bytes[MB_LEN_MAX];
    size_t n = 0;
    while (true) {
      // Waits for a key or for stop(), whichever comes first.
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {me->stopPipe_[0], POLLIN, 0}};
      if (me->stopped_.load()) return -1;
      const int ready = ::poll(fds, me->stopPipe_[0] >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (me->stopped_.load()) return -1;
      const ssize_t got = ::read(STDIN_FILENO, bytes + n, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) return 0;
      ++n;
      std::mbstate_t state{};
      wchar_t wc = 0;
      const size_t used = std::mbrtowc(&wc, bytes, n, &state);
      if (used == static_cast<size_t>(-2) && n < sizeof bytes) continue;
      // A byte that starts no character is taken as it is; the session
      // refuses the line if it stays in it.
      *out = used > n ? static_cast<wchar_t>(static_cast<unsigned char>(bytes[0])) : wc;
      return 1;
    }
  }

  static unsigned char onInterrupt(EditLine* el, int) {
    LibeditEditor* me = self(el);
    const LineInfo* li = el_line(el);
    me->interrupted_ = true;
    me->tail_.assign(li->cursor, li->lastchar);
    return CC_NEWLINE;
  }

  static unsigned char onComplete(EditLine* el, int) {
    LibeditEditor* me = self(el);
    const LineInfo* li = el_line(el);
    const std::string before(li->buffer, li->cursor);
    const Completion c = me->complete_ ? me->complete_(before) : Completion{};
    if (c.candidates.empty()) return CC_ERROR;
    const std::string typed = before.substr(c.start);
    if (c.candidates.size() == 1) {
      const std::string rest = c.candidates[0].substr(typed.size()) + " ";
      el_insertstr(el, rest.c_str());
      return CC_REFRESH;
    }
    std::string common = c.candidates[0];
    for (const std::string& candidate : c.candidates) {
      const auto [a, b] = std::mismatch(common.begin(), common.end(), candidate.begin(), candidate.end());
      common.erase(static_cast<size_t>(a - common.begin()));
    }
    if (common.size() > typed.size()) {
      el_insertstr(el, common.substr(typed.size()).c_str());
      return CC_REFRESH;
    }
    me->listCandidates(c.candidates);
    return CC_REDISPLAY;
  }

  // The candidates below the line, in columns as wide as the longest.
  void listCandidates(const std::vector<std::string>& candidates) {
    int columns = 80;
    el_get(el_, EL_GETTC, "co", &columns);
    size_t width = 0;
    for (const std::string& c : candidates) width = std::max(width, c.size());
    width += 2;
    const size_t perRow = std::max<size_t>(1, static_cast<size_t>(std::max(columns, 1)) / width);
    std::string text = "\n";
    for (size_t i = 0; i < candidates.size(); ++i) {
      text += candidates[i];
      const bool rowEnd = (i + 1) % perRow == 0 || i + 1 == candidates.size();
      if (rowEnd) {
        text += '\n';
      } else {
        text.append(width - candidates[i].size(), ' ');
      }
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
  }

  EditLine* el_ = nullptr;
  ::History* hist_ = nullptr;
  HistEvent event_{};
  std::string prompt_;
  std::string promptTrailing_;
  bool promptShown_ = false;
  Completer complete_;
  bool interrupted_ = false;
  std::string tail_;
  std::atomic<bool> stopped_{false};
  int stopPipe_[2] = {-1, -1};
};

}  // namespace

std::unique_ptr<LineEditor> newTerminalEditor(const History& history, Completer complete) {
  return std::make_unique<LibeditEditor>(history, std::move(complete));
}

}  // namespace plr::tui
