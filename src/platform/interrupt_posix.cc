#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/interrupt_registry.h"

namespace plr::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The pipe from the signal handler to the watcher; made once, kept for the
// life of the program.
int wakeRead = -1;
int wakeWrite = -1;

struct Saved {
  struct sigaction action {};
  bool installed = false;
};
Saved saved[2];

void onSignal(int sig) {
  const int keep = errno;
  const char byte = static_cast<char>(sig);
  // Non-blocking: when the pipe is full the watcher has enough to do.
  [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = keep;
}

void watch() {
  while (true) {
    char byte = 0;
    const ssize_t n = ::read(wakeRead, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int sig = static_cast<unsigned char>(byte);
    const int portable = sig == SIGTERM ? kSignalTerminate : kSignalInterrupt;
    // The last scope closed between the signal and now: the handling it
    // had before the scopes (restored by then) gets it after all.
    if (!InterruptRegistry::get().dispatch(portable)) ::raise(sig);
  }
}

void startWatcher() {
  static const bool started = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    wakeRead = fds[0];
    wakeWrite = fds[1];
    std::thread(watch).detach();
    return true;
  }();
  (void)started;
}

}  // namespace

void armInterrupts() {
  startWatcher();
  if (wakeWrite < 0) return;
  for (int i = 0; i < 2; ++i) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    saved[i].installed = false;
    if (::sigaction(kSignals[i], &action, &saved[i].action) != 0) continue;
    saved[i].installed = true;
    // A signal this program was told to ignore stays ignored.
    if (saved[i].action.sa_handler == SIG_IGN) {
      ::sigaction(kSignals[i], &saved[i].action, nullptr);
      saved[i].installed = false;
    }
  }
}

void rearmInterrupts() {
  for (int i = 0; i < 2; ++i) {
    if (!saved[i].installed) continue;
    struct sigaction now {};
    if (::sigaction(kSignals[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(kSignals[i], &action, nullptr);
  }
}

void disarmInterrupts() {
  for (int i = 0; i < 2; ++i) {
    if (saved[i].installed) ::sigaction(kSignals[i], &saved[i].action, nullptr);
    saved[i].installed = false;
  }
}

}  // namespace plr::platform
