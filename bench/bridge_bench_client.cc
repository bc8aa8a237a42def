// Load for bench/bridge.sh against a running bridge:
//
//   bridge_bench_client streams  <port> <server pid> <run id> <count>
//     ping latency (p50/p99) with no stream open, then with <count>
//     WebSocket streams open on the run (all read continuously), and the
//     server's resident memory per stream.
//   bridge_bench_client tick-cpu <port> <server pid> <home> <run id>
//     the server's CPU time per stream tick on a big run, against the floor
//     of decoding that run's whole log once in this process.
#include <time.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "events/store.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The bridge is reached over loopback, so network delay stays out of the latency figures.
tcp::endpoint endpointOf(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

// Resident memory of a process in KiB.
long rssKiB(int pid) {
  // The kernel writes this file as lines such as "VmRSS:     5120 kB". Skipping the six characters
  // of the label leaves a number that stol reads past the blanks and up to the unit, here 5120.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  // Reached when the process is gone or its status has no such line.
  return -1;
}

// CPU time of every thread of a process, in nanoseconds.
long long cpuNanos(int pid) {
  // Each entry under task is one living thread, and the first number in its schedstat is its time
  // on a CPU in nanoseconds. A thread that ends between the listing and the read adds nothing, so
  // take differences only over spans where the server keeps its threads.
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Counts the calling thread alone and leaves out time spent waiting, so 2 s and 500,000 ns give
// 2000.5.
double threadCpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Latency {
  double p50us;
  double p99us;
};

// All requests share one kept-alive connection, made before the first sample, so the figures hold
// no connection setup. The count must be at least 1, since the percentiles index the sorted
// samples: 3000 of them give positions 1500 and 2970.
Latency pingLatency(int port, int count) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(endpointOf(port));
  beast::flat_buffer buffer;
  http::request<http::empty_body> req{http::verb::get, "/api/ping", 11};
  req.set(http::field::host, "localhost");
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Streams that are read continuously on a background thread, as a cockpit
// would.
class Streams {
 public:
  // Connecting and shaking hands block, one stream after another, before the thread exists, so a
  // failure leaves as an exception with no thread to join. Streams are held by pointer because the
  // read handlers keep references to them.
  Streams(int port, const std::string& target, int count) {
    for (int i = 0; i < count; ++i) {
      auto s = std::make_unique<Stream>(ioc_);
      beast::get_lowest_layer(s->ws).connect(endpointOf(port));
      s->ws.handshake("localhost", target);
      streams_.push_back(std::move(s));
    }
    // The reads are queued before the thread starts, as run() returns at once when it has no work.
    for (auto& s : streams_) readNext(*s);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Streams() {
    ioc_.stop();
    thread_.join();
  }
  long messages() const {
    long n = 0;
    for (const auto& s : streams_) n += s->messages;
    return n;
  }

 private:
  struct Stream {
    explicit Stream(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::atomic<long> messages{0};
  };
  void readNext(Stream& s) {
    // Each finished read starts the next, so a stream has one read outstanding. An error ends that
    // stream's chain and leaves the others going. The buffer is emptied after each message, or it
    // would grow with all that was received.
    s.ws.async_read(s.buffer, [this, &s](beast::error_code ec, size_t) {
      if (ec) return;
      ++s.messages;
      s.buffer.consume(s.buffer.size());
      readNext(s);
    });
  }
  // Declared before the streams so that it is destroyed after them; their sockets belong to it.
  asio::io_context ioc_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::thread thread_;
};

int streamsMode(int port, int pid, const std::string& run, int count) {
  const Latency quiet = pingLatency(port, 3000);
  // Read after the first round of pings, so memory the server took for those is not charged to the
  // streams.
  const long rssBefore = rssKiB(pid);
  Streams streams(port, "/api/ws/events/" + run + "?since=1000000", count);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Latency busy = pingLatency(port, 3000);
  const long rssAfter = rssKiB(pid);
  // The streams are still open here. Growth of 20480 KiB over 100 streams prints as 0.2 MiB per
  // stream.
  std::cout << "ping latency, no stream:    p50 " << quiet.p50us << " us, p99 " << quiet.p99us << " us\n"
            << "ping latency, " << count << " streams: p50 " << busy.p50us << " us, p99 " << busy.p99us << " us\n"
            << "p99 ratio (streams / none): " << busy.p99us / quiet.p99us << "\n"
            << "server memory: " << rssBefore / 1024.0 << " MiB before, " << rssAfter / 1024.0 << " MiB with " << count
            << " streams: " << (rssAfter - rssBefore) / 1024.0 / count << " MiB per stream\n"
            << "stream messages received: " << streams.messages() << "\n";
  return 0;
}

int tickCpuMode(int port, int pid, const std::string& home, const std::string& run) {
  auto store = plr::events::Store::New(home);
  if (!store) return 1;
  // Higher than a real pass should take, so the first replaces it; the fastest of three passes is
  // kept.
  double floorMs = 1e9;
  size_t count = 0;
  for (int i = 0; i < 3; ++i) {
    const double start = threadCpuMillis();
    count = store->List(run).events.size();
    floorMs = std::min(floorMs, threadCpuMillis() - start);
  }
  // Caught up with the log: every tick after the first finds nothing new.
  const long long before = cpuNanos(pid);
  Streams stream(port, "/api/ws/events/" + run + "?since=" + std::to_string(count), 1);
  while (stream.messages() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long long afterFirst = cpuNanos(pid);
  // Messages stand for ticks from here on, and the first is taken off so its full read does not
  // count among the later ones.
  const long firstMessages = stream.messages();
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long long afterSteady = cpuNanos(pid);
  const long ticks = stream.messages() - firstMessages;
  // With no message in the interval the divisor is 1. As an example, 35,000,000 ns over 7 messages
  // is 5 ms each.
  const double steadyMs = (afterSteady - afterFirst) / 1e6 / static_cast<double>(std::max(1L, ticks));
  std::cout << "run of " << count << " events\n"
            << "floor, one full read and decode of the log: " << floorMs << " ms CPU\n"
            << "first tick (reads the whole log): " << (afterFirst - before) / 1e6 << " ms CPU\n"
            << "later ticks: " << steadyMs << " ms CPU each over " << ticks << " ticks\n"
            << "later tick / full read: " << steadyMs / floorMs << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is left out, so both modes count five words including their own.
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 5 && args[0] == "streams") {
      return streamsMode(std::stoi(args[1]), std::stoi(args[2]), args[3], std::stoi(args[4]));
    }
    if (args.size() == 5 && args[0] == "tick-cpu") {
      return tickCpuMode(std::stoi(args[1]), std::stoi(args[2]), args[3], args[4]);
    }
  } catch (const std::exception& e) {
    // Refused connections and arguments that are not numbers end here with status 1; a wrong form
    // of call gets 2.
    std::cerr << "bridge_bench_client: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: bridge_bench_client streams <port> <pid> <run> <count> | tick-cpu <port> <pid> <home> <run>\n";
  return 2;
}
