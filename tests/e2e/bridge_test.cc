// `plr bridge serve` as a separate process, the way a cockpit and scripts
// use it: what the modules it starts inherit, whether slow work starves the
// quick routes, how it stops on a signal, and what it prints while serving.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "harness.h"

namespace plr::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until the condition holds or the (generous: the machine is shared)
// time is up.
template <typename Pred>
bool within(Clock::duration limit, Pred pred) {
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until the peer closes or the time is up.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// One request on its own connection, with the header lines given ("Name:
// value\r\n" each); the whole answer (status line, headers, body), or ""
// when nothing could be sent or nothing came back in time.
std::string exchange(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                     std::chrono::milliseconds limit = 20s, const std::string& headers = "") {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string answer = readUntilClosed(fd, limit);
  ::close(fd);
  return answer;
}

std::string bodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

const std::set<int> kStandardStreams{0, 1, 2};

std::set<int> openDescriptors(int pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); 0 when gone.
char stateOf(int pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Waits until the modules are past start-up. Right after the exec the
// dynamic loader opens each library for a moment, and between two of them
// the program holds only its streams; it sleeps ('S') only once it reaches
// its first read or pause, after the loader is done. An inherited
// descriptor never goes away, so it still shows after this.
void waitForStandardStreamsOnly(const std::vector<int>& pids) {
  within(30s, [&] {
    return std::ranges::all_of(pids,
                               [](int pid) { return stateOf(pid) == 'S' && openDescriptors(pid) == kStandardStreams; });
  });
}

bool alive(int pid) {
  if (pid < 1 || ::kill(pid, 0) != 0) return false;
  const char state = stateOf(pid);
  return state != 'Z' && state != 'X';
}

// A gateway that takes connections and never answers.
class SilentGateway {
 public:
  SilentGateway() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> held_;
};

class BridgeTest : public PlrTest {
 protected:
  void SetUp() override {
    PlrTest::SetUp();
    std::filesystem::create_directories(home + "/bin");
    token_ = bridgeToken();
  }

  void TearDown() override {
    for (int pid : bridges_) {
      if (alive(pid)) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "bridge left running: " << pid;
      }
      ::waitpid(pid, nullptr, 0);
    }
    for (const auto& [pid, argv] : processesWithArgument(root + "/")) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "left running: " << pid << " " << (argv.empty() ? "" : argv[0]);
    }
    PlrTest::TearDown();
  }

  void install(const std::string& name) {
    std::filesystem::create_symlink(PLR_FIXTURE_MODULE, home + "/bin/solvane-mcp-" + name);
  }

  // Starts `plr bridge serve` on the port with the further arguments, its
  // output into root/<name>.out, and waits until it answers.
  int serve(uint16_t port, const std::string& name = "bridge", const std::vector<std::string>& more = {}) {
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    const std::string out = root + "/" + name + ".out";
    std::vector<std::string> args{PLR_BINARY, "bridge", "serve", "--listen=127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envStrings) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(PLR_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    bridges_.push_back(pid);
    // Up once it answers at all: without its token, with a 401.
    EXPECT_TRUE(within(30s, [&] { return exchange(port, "GET", "/api/ping").starts_with("HTTP/1.1 "); }))
        << readText(out);
    return pid;
  }

  // The bridge's own token, as `plr bridge token` prints it (and makes it
  // when there is none yet).
  std::string bridgeToken() {
    const ProcResult r = plr({"bridge", "token"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }

  // A request with the bridge's token, as scripts send it.
  std::string call(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                   std::chrono::milliseconds limit = 20s) {
    return exchange(port, method, target, body, limit, "x-bridge-token: " + token_ + "\r\n");
  }

  // Sends the signal and waits for the bridge to end; its exit status and
  // how long it took.
  std::pair<int, Clock::duration> stop(int pid, int sig = SIGTERM) {
    const auto started = Clock::now();
    ::kill(pid, sig);
    int status = -1;
    if (!within(60s, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return {-1, Clock::now() - started};
    std::erase(bridges_, pid);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Clock::now() - started};
  }

  std::vector<int> bridges_;
  // Read before the bridges start; made then if need be.
  std::string token_;
};

TEST_F(BridgeTest, ModulesHoldOnlyTheirStandardStreamsAndTheBridgeRestartsOnItsPort) {
  install("wiki");
  env["PLR_FIXTURE_MODE"] = "background";
  const uint16_t port = freePort();
  int bridge = serve(port);
  // The request's own connection is open while the module starts.
  const std::string started = bodyOf(call(port, "POST", "/api/mcp/start", R"({"module": "wiki"})"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started, m, std::regex("\"pid\": (\\d+)"))) << started;
  const int module = std::stoi(m[1]);
  ASSERT_TRUE(alive(module));
  waitForStandardStreamsOnly({module});
  EXPECT_EQ(openDescriptors(module), kStandardStreams);

  // The module outlives the bridge and must not keep its port.
  EXPECT_EQ(stop(bridge).first, 0);
  EXPECT_TRUE(alive(module));
  EXPECT_EQ(connectTo(port), -1);
  bridge = serve(port, "again");
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(readText(root + "/again.out"), "bridge listening on " + address +
                                               "\nbridge auth enabled (x-bridge-token)\nbridge token in " + home +
                                               "/bridge_token (plr bridge token prints it)\nbridge cockpit on " +
                                               address + "/cockpit/\n");
  EXPECT_TRUE(call(port, "POST", "/api/mcp/stop", R"({"module": "wiki"})").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(within(30s, [&] { return !alive(module); }));
  EXPECT_EQ(stop(bridge).first, 0);
}

// A WebSocket client by hand: the upgrade, then unmasked server frames.
class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& target) : fd_(connectTo(port)) {
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (fd_ >= 0) (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    while (fd_ >= 0 && !head.ends_with("\r\n\r\n")) {
      char c;
      if (!readExactly(&c, 1, 10s)) break;
      head.push_back(c);
    }
    upgraded_ = head.starts_with("HTTP/1.1 101");
  }
  ~StreamClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool upgraded() const { return upgraded_; }
  // The next whole message ("" when none came in time).
  std::string next(std::chrono::milliseconds limit) {
    std::string message;
    for (bool fin = false; !fin;) {
      unsigned char h[2];
      if (!readExactly(h, 2, limit)) return "";
      fin = (h[0] & 0x80) != 0;
      uint64_t len = h[1] & 0x7f;
      if (len >= 126) {
        unsigned char ext[8];
        const size_t n = len == 126 ? 2 : 8;
        if (!readExactly(ext, n, limit)) return "";
        len = 0;
        for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      std::string part(len, '\0');
      if (!readExactly(part.data(), len, limit)) return "";
      message += part;
    }
    return message;
  }

 private:
  bool readExactly(void* out, size_t n, std::chrono::milliseconds limit) {
    auto* p = static_cast<char*>(out);
    const auto deadline = Clock::now() + limit;
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (Clock::now() >= deadline || ::poll(&pf, 1, 50) < 0) return false;
      if ((pf.revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_;
  bool upgraded_ = false;
};

TEST_F(BridgeTest, SlowCallsAndGatewayWaitsStarveNothingAndASignalEndsThemAtOnce) {
  install("wiki");
  env["PLR_FIXTURE_MODE"] = "slow";
  env["PLR_FIXTURE_DELAY_MS"] = "120000";
  env["SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC"] = "120";
  SilentGateway gateway;
  env["SOLVANE_OS_V3_NEWAPI_BASE_URL"] = gateway.url();
  env["SOLVANE_OS_V3_NEWAPI_KEY"] = "k";
  const uint16_t port = freePort();
  const int bridge = serve(port);
  ASSERT_EQ(call(port, "POST", "/api/run", R"({"task": "watch me"})").substr(0, 15), "HTTP/1.1 200 OK");

  // More slow work than a fixed pool of threads would hold.
  constexpr int kCalls = 12;
  constexpr int kReports = 12;
  std::atomic<int> callsDone{0};
  std::atomic<int> reportsDone{0};
  std::vector<std::thread> clients;
  // Whatever fails below, the clients get their connections back.
  struct Ending {
    std::vector<std::thread>& clients;
    int bridge;
    ~Ending() {
      if (alive(bridge)) ::kill(bridge, SIGKILL);
      for (auto& t : clients) t.join();
    }
  } ending{clients, bridge};
  const auto sent = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    clients.emplace_back([&] {
      call(port, "POST", "/api/mcp/call", R"({"module": "wiki", "tool": "echo"})", 120s);
      ++callsDone;
    });
  }
  for (int i = 0; i < kReports; ++i) {
    clients.emplace_back([&] {
      call(port, "GET", "/api/health/check", "", 120s);
      ++reportsDone;
    });
  }
  ASSERT_TRUE(
      within(30s, [&] { return processesWithArgument(root + "/").size() == kCalls && gateway.held() == kReports; }));
  // Modules started for calls hold only their own pipes.
  const auto modules = processesWithArgument(root + "/");
  std::vector<int> pids;
  for (const auto& [pid, argv] : modules) pids.push_back(pid);
  waitForStandardStreamsOnly(pids);
  for (const auto& [pid, argv] : modules) {
    EXPECT_EQ(openDescriptors(pid), kStandardStreams) << argv[0];
  }

  // Meanwhile the quick routes, a long poll and a stream keep answering.
  EXPECT_TRUE(call(port, "GET", "/api/ping").starts_with("HTTP/1.1 200 OK"));
  const std::string runs = bodyOf(call(port, "GET", "/api/runs"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(runs, m, std::regex("\"run_id\": \"([^\"]+)\""))) << runs;
  const std::string runId = m[1];
  const std::string eventsAnswer = bodyOf(call(port, "GET", "/api/events/" + runId));
  size_t events = 0;
  for (size_t at = 0; (at = eventsAnswer.find("\"type\": ", at)) != std::string::npos; ++at) ++events;
  const std::string count = std::to_string(events);
  EXPECT_EQ(bodyOf(call(port, "GET", "/api/watch/" + runId + "?since=" + count + "&timeout_sec=1")),
            "{\n  \"done\": false,\n  \"events\": [],\n  \"next\": " + count + "\n}\n");
  StreamClient stream(port, "/api/ws/events/" + runId + "?since=" + count + "&bridge_token=" + token_);
  ASSERT_TRUE(stream.upgraded());
  const std::string heartbeat = R"({"done":false,"events":[],"heartbeat":true,"next":)" + count +
                                R"(,"observed_count":)" + count + R"(,"run_id":")" + runId + "\"}\n";
  EXPECT_EQ(stream.next(10s), heartbeat);
  EXPECT_EQ(stream.next(10s), heartbeat);
  EXPECT_EQ(callsDone.load(), 0);
  // The reports' gateway requests give up by themselves after 20 s; a
  // machine slow enough to take that long up to here may have seen that.
  if (Clock::now() - sent < 15s) {
    EXPECT_EQ(reportsDone.load(), 0);
  }

  // A signal ends everything at once: the port closes, the calls' modules
  // are gone, every client gets its connection back, and the exit is a
  // success.
  const auto [status, took] = stop(bridge);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_TRUE(within(30s, [&] { return processesWithArgument(root + "/").empty(); }));
  EXPECT_TRUE(within(30s, [&] { return callsDone + reportsDone == kCalls + kReports; }));
}

TEST_F(BridgeTest, LinesPrintedWhileServingReachAFileAtOnce) {
  install("telegram-bot");
  env["PLR_FIXTURE_MODE"] = "background";
  const uint16_t port = freePort();
  const int bridge = serve(port);
  const std::string started = bodyOf(call(port, "POST", "/api/telegram/start"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started, m, std::regex("telegram autopoll started pid=(\\d+)"))) << started;
  const int service = std::stoi(m[1]);
  // Killed without a chance to flush: what it printed must be in the file.
  EXPECT_EQ(stop(bridge, SIGKILL).first, 128 + SIGKILL);
  const std::string out = readText(root + "/bridge.out");
  EXPECT_TRUE(std::regex_search(out, std::regex("\ntelegram autopoll started pid=\\d+ log=.*\n"))) << out;
  EXPECT_EQ(plr({"telegram", "stop"}).status, 0);
  EXPECT_TRUE(within(30s, [&] { return !alive(service); }));
}

// A bridge started with no token makes its own on the first start, keeps it
// in a file only the user may read and uses it again on the next; local
// programs without it get nothing, and only --open serves without it.
TEST_F(BridgeTest, MakesItsOwnTokenOnceAndServesWithoutOneOnlyWhenAskedTo) {
  const std::string file = home + "/bridge_token";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  const uint16_t port = freePort();
  int bridge = serve(port);
  ASSERT_TRUE(exists(file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = bridgeToken();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_EQ(readText(file), token + "\n");
  EXPECT_NE(token, token_);
  token_ = token;
  // Printed into a file, the address carries no token.
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const std::string told = "bridge listening on " + address + "\nbridge auth enabled (x-bridge-token)\nbridge token in " +
                           file + " (plr bridge token prints it)\nbridge cockpit on " + address + "/cockpit/\n";
  EXPECT_EQ(readText(root + "/bridge.out"), told);

  // A local program without the token is refused.
  EXPECT_TRUE(exchange(port, "GET", "/api/ping").starts_with("HTTP/1.1 401 Unauthorized"));
  const std::string refused = exchange(port, "POST", "/api/approve", R"({"approval_id": "apr_x", "resume": true})");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized")) << refused;
  EXPECT_EQ(bodyOf(refused), "{\n  \"error\": \"unauthorized\"\n}\n");
  EXPECT_TRUE(call(port, "GET", "/api/ping").starts_with("HTTP/1.1 200 OK"));
  // Another site's <img> or link carries no Origin, but its browser says
  // where it comes from: refused, even with the token in the address.
  const std::string health = "/api/health/check?bridge_token=" + token;
  EXPECT_TRUE(exchange(port, "GET", health, "", 20s, "Sec-Fetch-Site: cross-site\r\n").starts_with("HTTP/1.1 403"));
  const std::string reports = home + "/runs/health/events.jsonl";
  EXPECT_FALSE(exists(reports));
  EXPECT_TRUE(exchange(port, "GET", health, "", 20s, "Sec-Fetch-Site: none\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(exists(reports));
  EXPECT_EQ(stop(bridge).first, 0);

  // The next start uses the same token.
  bridge = serve(port, "again");
  EXPECT_EQ(readText(file), token + "\n");
  EXPECT_EQ(readText(root + "/again.out"), told);
  EXPECT_TRUE(call(port, "GET", "/api/ping").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(exchange(port, "GET", "/api/ping").starts_with("HTTP/1.1 401"));
  EXPECT_EQ(stop(bridge).first, 0);

  // Open only when asked for, and it says so.
  bridge = serve(port, "open", {"--open"});
  EXPECT_EQ(readText(root + "/open.out"),
            "bridge listening on " + address +
                "\nbridge open: no token, every program on this machine may use it (--open)\nbridge cockpit on " +
                address + "/cockpit/\n");
  EXPECT_TRUE(exchange(port, "GET", "/api/ping").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(
      exchange(port, "GET", "/api/health/check", "", 20s, "Sec-Fetch-Site: same-site\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_EQ(stop(bridge).first, 0);
  EXPECT_EQ(readText(file), token + "\n");
}

// A held keybox call keeps its secret in the run's log (a resume sends it)
// but shows it in no view: the command line's lists, the bridge's approval
// and event answers, the long poll and the stream all carry the mask. Only
// an explicit reveal shows it, and the resume delivers it exactly.
TEST_F(BridgeTest, HeldSecretIsMaskedInEveryViewAndResumedExactly) {
  install("keybox");
  const std::string secret = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string mask = "•••••• (40 characters)";
  const std::string wire = root + "/wire.log";
  env["PLR_FIXTURE_LOG"] = wire;
  // The arguments come in on standard input: nothing secret on the command
  // line. Keys out of order and a number a parsed value would rewrite: the
  // resume must send this very text.
  const std::string args = R"({"value":")" + secret + R"(","name":"github","n":1.50})";
  const ProcResult held = plr({"keybox", "call", "echo", "@-"}, args + "\n");
  ASSERT_EQ(held.status, 0) << held.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(held.out, m, std::regex("approval_required\t(apr_(run_mcp_keybox_\\d+)_\\d+)\n")))
      << held.out;
  const std::string id = m[1].str(), run = m[2].str();
  EXPECT_TRUE(readText(home + "/runs/" + run + "/events.jsonl").find(secret) != std::string::npos);

  auto shows = [&](const std::string& what, const std::string& text, const std::string& want) {
    SCOPED_TRACE(what);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find(want), std::string::npos) << text;
  };
  const ProcResult listed = plr({"approvals"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  shows("approvals", listed.out, "\tkeybox\techo\t{\"value\":\"" + mask + "\",\"name\":\"github\",\"n\":1.50}\n");
  const ProcResult shown = plr({"approvals", "show", id});
  ASSERT_EQ(shown.status, 0) << shown.err;
  shows("approvals show", shown.out,
        "arguments\n{\n  \"value\": \"" + mask + "\",\n  \"name\": \"github\",\n  \"n\": 1.50\n}\n");
  // --reveal shows the exact text, and nothing else changes.
  const ProcResult revealed = plr({"approvals", "show", id, "--reveal"});
  ASSERT_EQ(revealed.status, 0) << revealed.err;
  std::string unmasked = shown.out;
  unmasked.replace(unmasked.find(mask), mask.size(), secret);
  EXPECT_EQ(revealed.out, unmasked);
  EXPECT_EQ(plr({"approvals", "show", "--reveal", id}).out, unmasked);
  for (const std::string& unknown : {std::string("apr_run_nosuch_1"), std::string("apr_sentinel_1")}) {
    const ProcResult plain = plr({"approvals", "show", unknown});
    const ProcResult asked = plr({"approvals", "show", unknown, "--reveal"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(asked.status, 1);
    EXPECT_EQ(asked.err, plain.err);
  }

  const uint16_t port = freePort();
  const int bridge = serve(port);
  shows("/api/approvals", bodyOf(call(port, "GET", "/api/approvals")), "\"preview\": \"{\\\"value\\\":\\\"" + mask);
  const std::string detail = bodyOf(call(port, "GET", "/api/approvals/" + id));
  shows("/api/approvals/<id> args", detail, "\"value\": \"" + mask + "\"");
  shows("/api/approvals/<id> args_text", detail, "\"args_text\": \"{\\\"value\\\":\\\"" + mask);
  shows("/api/events/<run>", bodyOf(call(port, "GET", "/api/events/" + run)), "\"value\": \"" + mask + "\"");
  shows("/api/watch/<run>", bodyOf(call(port, "GET", "/api/watch/" + run + "?since=0&timeout_sec=1")),
        "\"value\": \"" + mask + "\"");
  {
    StreamClient stream(port, "/api/ws/events/" + run + "?since=0&bridge_token=" + token_);
    ASSERT_TRUE(stream.upgraded());
    shows("/api/ws/events/<run>", stream.next(10s), "\"value\":\"" + mask + "\"");
  }
  // The exact text on request, with the token like every other answer.
  const std::string exact = call(port, "GET", "/api/approvals/" + id + "?reveal=1");
  EXPECT_NE(exact.find("\"value\": \"" + secret + "\""), std::string::npos) << exact;
  EXPECT_TRUE(exchange(port, "GET", "/api/approvals/" + id + "?reveal=1").starts_with("HTTP/1.1 401"));
  EXPECT_EQ(stop(bridge).first, 0);

  // The resume sends the held text exactly, secret and all.
  const ProcResult resumed = plr({"approve", id, "--resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(resumed.out.starts_with("approved " + id + "\n{\"value\":\"" + secret + "\"")) << resumed.out;
  EXPECT_NE(readText(wire).find("\"arguments\":" + args), std::string::npos) << readText(wire);
}

// The bridge's token from a file keeps it out of the process's command line;
// one given there still works, with a warning that others can read it.
TEST_F(BridgeTest, TokenFromAFileAndAWarningForOneOnTheCommandLine) {
  const std::string file = root + "/token";
  writeText(file, "file-token-0123\n", 0600);
  const uint16_t port = freePort();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  const std::string told = "bridge listening on " + address +
                           "\nbridge auth enabled (x-bridge-token)\nbridge cockpit on " + address + "/cockpit/\n";
  for (const std::vector<std::string>& how :
       {std::vector<std::string>{"--token-file", file}, std::vector<std::string>{"--token-file=" + file}}) {
    SCOPED_TRACE(how[0]);
    const int bridge = serve(port, "file", how);
    EXPECT_TRUE(exchange(port, "GET", "/api/ping", "", 20s, "x-bridge-token: file-token-0123\r\n")
                    .starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(call(port, "GET", "/api/ping").starts_with("HTTP/1.1 401"));
    EXPECT_EQ(stop(bridge).first, 0);
    EXPECT_EQ(readText(root + "/file.out"), told);
    ::unlink((root + "/file.out").c_str());
  }

  const int bridge = serve(port, "args", {"--token=args-token-0123"});
  EXPECT_TRUE(exchange(port, "GET", "/api/ping", "", 20s, "x-bridge-token: args-token-0123\r\n")
                  .starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(stop(bridge).first, 0);
  EXPECT_EQ(readText(root + "/args.out"),
            "plr: warning: a --token= given on the command line can be seen by other users of this machine; use "
            "--token-file PATH or SOLVANE_OS_V3_BRIDGE_TOKEN instead\n" +
                told);

  // A file that cannot give a token stops the start: never a bridge without
  // one, nor one with a token nobody knows.
  writeText(root + "/empty", " \n", 0600);
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--token-file", root + "/missing"},
       "bridge token file " + root + "/missing: open " + root + "/missing: No such file or directory"},
      {{"--token-file=" + root + "/empty"}, "bridge token file " + root + "/empty is empty"},
      {{"--token-file"}, "bridge --token-file needs the path of a file that holds the token"},
      {{"--token-file="}, "bridge --token-file needs the path of a file that holds the token"},
  };
  for (const auto& [more, why] : bad) {
    SCOPED_TRACE(why);
    std::vector<std::string> args{"bridge", "serve", "--listen=127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), more.begin(), more.end());
    const ProcResult r = plr(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "plr: " + why + "\n");
  }
}

}  // namespace
}  // namespace plr::e2e
