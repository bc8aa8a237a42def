/*
 * Runs a child program to its end and hands back its status and both output streams, and gives
 * each test a directory tree of its own under /tmp. The fixture's plr puts the built binary in
 * front of the arguments and passes env and work on to runProcess, so a test changes the child's
 * surroundings by editing env between calls. SetUp has to run first, since it makes the tree and
 * fills env; TearDown deletes the tree. The free functions beside them handle files, loopback
 * ports and the search of /proc.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace plr::e2e {

ProcResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::string& cwd, const std::string& input) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would hide
  // the end of input from it. The copies dup2 makes on 0, 1 and 2 do not carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // Taken only once envStrings is complete, because a push_back that reallocates would leave
  // earlier pointers dangling.
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held these write ends, its reads would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // The input is fed while the output is read, so neither side waits on a
  // full pipe; a child that ends before reading it all (EPIPE) is no error of
  // ours. SIGPIPE stays blocked meanwhile; one raised is taken back.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  size_t off = 0;
  if (input.empty()) {
    // Closed at once so the child sees end of input; poll skips a negative descriptor.
    close(inPipe[1]);
    inPipe[1] = -1;
  }

  ProcResult r;
  pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // Counts the two output streams only, so unread input does not keep the loop going.
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(fds[2].fd, input.data() + off, input.size() - off);
      if (n > 0) off += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || off == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  const timespec noWait{};
  // Takes a pending SIGPIPE before the old mask returns; unblocked while pending, it could end the
  // test process.
  while (sigtimedwait(&pipeSignal, nullptr, &noWait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose one; getsockname then reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\nb\n" gives two.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readText(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeText(const std::string& path, const std::string& text, unsigned mode) {
  std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
  {
    // The inner scope closes the file before its mode is set, so a script is complete and
    // executable on return.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void PlrTest::SetUp() {
  char tmpl[] = "/tmp/plr-e2e-XXXXXX";
  root = mkdtemp(tmpl);
  profile = root + "/profile";
  home = root + "/home";
  host = root + "/host";
  work = root + "/work";
  std::system(("mkdir -p '" + profile + "' '" + work + "' && cp -r '" PLR_SOURCE_DIR "/configs' '" + work + "/'")
                  .c_str());
  env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", profile},
      {"SOLVANE_OS_V3_HOME", home},
      {"SOLVANE_OS_HOST_HOME", host},
      {"NO_COLOR", "1"},
  };
}

void PlrTest::TearDown() { std::system(("rm -rf '" + root + "'").c_str()); }

ProcResult PlrTest::plr(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {PLR_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, env, work, input);
}

std::vector<std::pair<int, std::vector<std::string>>> processesWithArgument(const std::string& prefix) {
  std::vector<std::pair<int, std::vector<std::string>>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    // Entries that are not numbers, such as "self", come out of atoi as 0.
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    // Arguments end in a NUL: "sh\0-c\0" gives "sh" and "-c". An empty cmdline gives none and so
    // cannot match.
    for (size_t pos = 0; pos < raw.size();) {
      const size_t end = raw.find('\0', pos);
      argv.push_back(raw.substr(pos, end - pos));
      pos = end == std::string::npos ? raw.size() : end + 1;
    }
    if (std::any_of(argv.begin(), argv.end(), [&](const std::string& a) { return a.starts_with(prefix); })) {
      found.emplace_back(pid, std::move(argv));
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace plr::e2e
