/*
 * Runs the event store against real files in a fresh temporary directory and compares three
 * things: the events handed in, the raw bytes on disk and the events read back. Events go in
 * through Append, or as hand-made text through the fixture's writeLog where a test needs a log
 * that Append would not produce; they come out through List or ScanLines, or as plain bytes
 * through readFile. Later tests add pressure from outside: logs cut at each length, many processes
 * appending at once, and a file system with no space left. Those check that a failed or concurrent
 * append leaves whole lines behind.
 */
#include "events/store.h"

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace plr::events {
namespace {

// Each test gets its own root, so run ids such as "r" can be reused between tests without sharing
// a log. The store lives in an optional because Store has no public constructor and must come from
// Store::New, which can fail.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::makeTempDir("plr-events-").value();
    auto s = Store::New(root_ + "/home");
    // A fatal failure in SetUp makes the test framework skip the test body, so no test
    // dereferences an empty store_.
    ASSERT_TRUE(s.has_value());
    store_.emplace(*s);
  }
  void TearDown() override { (void)platform::removeAll(root_); }
  // Puts text in the log as given, past Append's checks, so a test can have torn, malformed or
  // overlong lines. The run directory has to be made first, since here nothing else does it. An
  // ASSERT that fails in this helper returns from the helper, not from the calling test.
  void writeLog(const std::string& runId, const std::string& text) {
    ASSERT_TRUE(platform::mkdirAll(store_->runsDir() + "/" + runId, 0755).has_value());
    ASSERT_TRUE(platform::writeFile(store_->logPath(runId), text, 0644).has_value());
  }
  std::string root_;
  std::optional<Store> store_;
};

TEST_F(StoreTest, AppendWritesOneCompactLineInDeclaredOrder) {
  Event e{.runId = "run_a", .type = "run.created", .agentId = "main", .message = "a <b> & c\u2028"};
  e.payload["source"] = "cli";
  e.payload["count"] = 3;
  e.payload["empty"] = boost::json::object();
  e.createdAt = *base::parseRFC3339("2025-03-01T14:25:03.1234567Z");
  auto written = store_->Append(e);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->id, "evt_1740839103123456700");
  EXPECT_EQ(*platform::readFile(store_->logPath("run_a")),
            R"({"id":"evt_1740839103123456700","run_id":"run_a","type":"run.created","agent_id":"main",)"
            R"("message":"a \u003cb\u003e \u0026 c\u2028","payload":{"count":3,"empty":{},"source":"cli"},)"
            R"("created_at":"2025-03-01T14:25:03.1234567Z"})"
            "\n");
  auto list = store_->List("run_a");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.events.size(), 1u);
  EXPECT_EQ(list.events[0].message, "a <b> & c\u2028");
  // Encoding the event read back gives the same text as the event Append returned, so nothing was
  // lost on the way through the file.
  EXPECT_EQ(encodeEvent(list.events[0]), encodeEvent(*written));
}

TEST_F(StoreTest, AppendFillsIdAndTimeAndOmitsEmptyFields) {
  const int64_t before = platform::nowUnixNanos();
  auto written = store_->Append({.runId = "r", .type = "t"});
  ASSERT_TRUE(written.has_value());
  // Equal is allowed, because the clock may give the same value twice.
  EXPECT_GE(written->createdAt.unixNanos(), before);
  EXPECT_EQ(written->id, "evt_" + std::to_string(written->createdAt.unixNanos()));
  const std::string line = *platform::readFile(store_->logPath("r"));
  EXPECT_EQ(line.find("payload"), std::string::npos);
  EXPECT_EQ(line.find("agent_id"), std::string::npos);
  EXPECT_EQ(line.find("message"), std::string::npos);
}

TEST_F(StoreTest, RejectsRunIdsOutsideTheRunsDirectory) {
  // The refusals come from different rules: "run_1. ." falls to its last character, "prn.tar.gz"
  // to its stem, the part before the first period, and "con .x" to its stem once the trailing
  // blank is dropped. The id with a NUL is built with an explicit length, as the literal would
  // otherwise end at the NUL.
  struct Case {
    std::string runId, want;
  } cases[] = {
      {"", "events: empty run id"},
      {"a/b", R"(events: invalid run id "a/b")"},
      {"a\\b", R"(events: invalid run id "a\\b")"},
      {"c:x", R"(events: invalid run id "c:x")"},
      {".", R"(events: invalid run id ".")"},
      {"..", R"(events: invalid run id "..")"},
      // Names Windows would change or refuse, refused everywhere so a home
      // keeps its meaning when it moves.
      {"run_1.", R"(events: invalid run id "run_1.")"},
      {"run_1 ", R"(events: invalid run id "run_1 ")"},
      {"run_1. .", R"(events: invalid run id "run_1. .")"},
      {"a*b", R"(events: invalid run id "a*b")"},
      {"a?b", R"(events: invalid run id "a?b")"},
      {"a<b", R"(events: invalid run id "a<b")"},
      {"a>b", R"(events: invalid run id "a>b")"},
      {"a|b", R"(events: invalid run id "a|b")"},
      {"a\"b", R"(events: invalid run id "a\"b")"},
      {"a\tb", R"(events: invalid run id "a\tb")"},
      {"a\x7f" "b", R"(events: invalid run id "a\x7fb")"},
      {std::string("a\0b", 3), R"(events: invalid run id "a\x00b")"},
      {"CON", R"(events: invalid run id "CON")"},
      {"nul", R"(events: invalid run id "nul")"},
      {"Aux.txt", R"(events: invalid run id "Aux.txt")"},
      {"prn.tar.gz", R"(events: invalid run id "prn.tar.gz")"},
      {"COM1", R"(events: invalid run id "COM1")"},
      {"lpt9.log", R"(events: invalid run id "lpt9.log")"},
      {"con .x", R"(events: invalid run id "con .x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runId);
    auto a = store_->Append({.runId = c.runId, .type = "x"});
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), c.want);
    // Reading goes through the same id check as writing, so List has to give the same message
    // instead of taking a bad id for a missing log.
    auto l = store_->List(c.runId);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error->message(), c.want);
  }
  // With a usable run id the empty type is what remains to refuse.
  auto noType = store_->Append({.runId = "r"});
  ASSERT_FALSE(noType.has_value());
  EXPECT_EQ(noType.error().message(), "events: empty type");
  EXPECT_EQ(platform::statKind(root_ + "/home/a"), platform::FileKind::kMissing);
  EXPECT_EQ(platform::statKind(root_ + "/events.jsonl"), platform::FileKind::kMissing);
}

// Near misses of each rule: "com0" has a digit outside 1 to 9, "COM10" has a stem of five
// characters where four are needed, "com" has no digit, and "x.con" has the stem "x". A blank or
// period inside an id, or a period in front, is allowed.
TEST_F(StoreTest, KeepsRunIdsThatOnlyResembleReservedNames) {
  for (std::string_view id : {"run_1.x", "a b", "com", "com0", "COM10", "lpt", "console", "nul_1", "x.con", ".run",
                              "run_mcp_keybox_1", "mcp-runtime"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(store_->Append({.runId = std::string(id), .type = "x"}).has_value());
    EXPECT_EQ(store_->List(id).events.size(), 1u);
  }
}

// A raw member replaces a payload member of the same name: "shadowed" never reaches the file. Its
// text is copied unchanged, though it takes its place in key order between action and tool. That
// matters for 1e400, which is too large for a double and could not survive being parsed and
// written again.
TEST_F(StoreTest, RawPayloadMembersAreWrittenAsGivenAndReadBackAsLines) {
  Event e{.runId = "run_a", .type = "mcp.call.requested"};
  e.payload["tool"] = "echo";
  e.payload["args"] = "shadowed";
  e.payload["action"] = "mcp_call";
  e.rawPayload.emplace_back("args", R"({"n":1e400,"b":"\ud800","a":1})");
  e.createdAt = *base::parseRFC3339("2025-03-01T14:25:03Z");
  ASSERT_TRUE(store_->Append(e).has_value());
  const std::string line =
      R"({"id":"evt_1740839103000000000","run_id":"run_a","type":"mcp.call.requested",)"
      R"("payload":{"action":"mcp_call","args":{"n":1e400,"b":"\ud800","a":1},"tool":"echo"},)"
      R"("created_at":"2025-03-01T14:25:03Z"})";
  EXPECT_EQ(*platform::readFile(store_->logPath("run_a")), line + "\n");
  // The line decodes although it holds a surrogate without its partner, and
  // a reader gets the line itself.
  std::vector<std::string> lines;
  std::vector<Event> events;
  // The line view is valid during the visit and no longer, so the callback copies it into a
  // string.
  ASSERT_TRUE(store_->ScanLines("run_a", true, [&](Event&& got, std::string_view l) {
    events.push_back(std::move(got));
    lines.emplace_back(l);
  }));
  EXPECT_EQ(lines, std::vector<std::string>{line});
  ASSERT_EQ(events.size(), 1u);
  // In the decoded event the lone surrogate has become U+FFFD; the original text is found in the
  // line alone.
  EXPECT_EQ(std::string(events[0].payload.at("args").at("b").as_string()), "\uFFFD");
}

TEST_F(StoreTest, ListReadsWhatTheFileHolds) {
  const std::string good = R"({"id":"e1","run_id":"r","type":"a","created_at":"2025-03-01T14:25:03Z"})";
  // The expected count goes with the kind of error: a line that does not decode empties the
  // result, even of good lines before it, while an overlong line keeps the one event ahead of it.
  struct Case {
    std::string name, text;
    size_t events;
    std::string error;  // empty: no error
  } cases[] = {
      {"empty lines only", "\n\n\r\n", 0, ""},
      {"crlf and last line without lf", good + "\r\n\n" + good, 2, ""},
      {"unknown keys ignored", R"({"type":"x","extra":[1,2],"payload":{"n":1.5}})" "\n", 1, ""},
      {"bad middle line", good + "\nnot json\n" + good + "\n", 0, "invalid JSON"},
      {"wrong type", R"({"type":5})" "\n", 0, "json: cannot decode number into field type of type string"},
      {"bad time", R"({"created_at":"yesterday"})" "\n", 0, "parsing time"},
      {"too long line", good + "\n" + std::string(70000, 'x') + "\n" + good + "\n", 1, "line too long"},
      // A last line without its line feed that does not decode is still
      // being written (or torn by a crash): not there yet.
      {"unfinished last line", good + "\n" + good.substr(0, 30), 1, ""},
      {"unfinished last line past the limit", good + "\n" + std::string(70000, 'x'), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeLog("r", c.text);
    auto l = store_->List("r");
    EXPECT_EQ(l.events.size(), c.events);
    if (c.error.empty()) {
      // The message is evaluated when the check fails, and then error is set, so the dereference
      // holds.
      EXPECT_TRUE(l.ok()) << l.error->message();
    } else {
      ASSERT_FALSE(l.ok());
      // A prefix is compared, since the rest of a message may carry details of the failure.
      EXPECT_TRUE(l.error->message().starts_with(c.error)) << l.error->message();
    }
  }
}

// The writer keeps to the reader's limit: a line the reader would refuse,
// and with it the whole run, is never written.
TEST_F(StoreTest, LineLimitIsExactly65535BytesBeforeTheLineFeedForReaderAndWriter) {
  // A message that makes the encoded line exactly as long as the limit.
  Event e{.id = "evt_1", .runId = "r", .type = "t", .message = "m"};
  // Append fills in a zero time, which would change the length of the line; a fixed time and id
  // keep it constant.
  e.createdAt = base::Timestamp::fromUnixNanos(1);
  const size_t base = encodeEvent(e).size();
  // The base line already holds a message of one byte, hence the + 1. If base were 100, a line of
  // 65535 would need 65436 bytes of message: 99 + 65436 = 65535. This holds for lineBytes of at
  // least base, as a smaller value would wrap around or leave the message out.
  auto sized = [&](size_t lineBytes) {
    Event sizedEvent = e;
    sizedEvent.message = std::string(lineBytes - base + 1, 'm');
    return sizedEvent;
  };
  ASSERT_EQ(encodeEvent(sized(kMaxLineBytes)).size(), kMaxLineBytes);
  ASSERT_TRUE(store_->Append(sized(kMaxLineBytes)).has_value());
  EXPECT_TRUE(store_->List("r").ok());
  const std::string before = *platform::readFile(store_->logPath("r"));

  for (const size_t bytes : {kMaxLineBytes + 1, size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    // One run has a log and the other has no directory yet. "fresh" is four bytes longer than "r",
    // so the smaller event makes a line of 65540 bytes there, and the expected message takes its
    // number from the encoded event rather than from bytes.
    for (const char* runId : {"r", "fresh"}) {
      Event big = sized(bytes);
      big.runId = runId;
      auto appended = store_->Append(big);
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().message(),
                "events: event of " + std::to_string(encodeEvent(big).size()) +
                    " bytes is over the log's line limit of 64 KiB (65535 bytes before the line feed); nothing "
                    "was written");
    }
    // Nothing of it reached a log: not the existing one, and no new run.
    EXPECT_EQ(*platform::readFile(store_->logPath("r")), before);
    // The size is checked before the run directory is made, so a refused first event leaves no
    // empty run behind.
    EXPECT_EQ(platform::statKind(store_->runsDir() + "/fresh"), platform::FileKind::kMissing);
  }

  // A line past the limit that got into a log some other way: the events
  // before it, and the reader's error.
  writeLog("r", before + encodeEvent(sized(kMaxLineBytes + 1)) + "\n" + before);
  auto l = store_->List("r");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error->message(), "line too long: more than 64 KiB");
  EXPECT_EQ(l.events.size(), 1u);
}

// A run without a log reads as an empty one, whether or not its directory exists.
TEST_F(StoreTest, MissingRunsAndRunIDsOrder) {
  EXPECT_TRUE(store_->List("nosuch").ok());
  EXPECT_TRUE(store_->List("nosuch").events.empty());
  ASSERT_TRUE(platform::mkdirAll(store_->runsDir() + "/emptydir", 0755).has_value());
  EXPECT_TRUE(store_->List("emptydir").ok());
  for (const char* id : {"run_20250301_000000_000000001", "sentinel", "run_20250302_000000_000000000"}) {
    ASSERT_TRUE(store_->Append({.runId = id, .type = "x"}).has_value());
  }
  // A plain file among the run directories must not be reported as a run.
  ASSERT_TRUE(platform::writeFile(store_->runsDir() + "/stray.txt", "x", 0644).has_value());
  auto ids = store_->RunIDs();
  ASSERT_TRUE(ids.has_value());
  // Descending byte order puts "sentinel" before the "run_" names and the later date before the
  // earlier. "emptydir" counts although it has no log, and "nosuch" is absent because listing a
  // run does not create it.
  EXPECT_EQ(*ids, (std::vector<std::string>{"sentinel", "run_20250302_000000_000000000",
                                            "run_20250301_000000_000000001", "emptydir"}));
  EXPECT_FALSE(Store::New("").has_value());
  EXPECT_EQ(Store::New("").error().message(), "events: empty root");
}

// A log cut at any length, as a reader finds it while a line is being
// written, lists cleanly: every whole line, and the last one when it
// decodes without its line feed.
TEST_F(StoreTest, TruncatedLogsListOrFailCleanly) {
  for (int i = 0; i < 4; ++i) {
    // Messages of 0, 7, 14 and 21 bytes give lines of different lengths; the first has no message
    // member at all.
    Event e{.runId = "full", .type = "step", .message = std::string(static_cast<size_t>(i * 7), 'x')};
    e.payload["i"] = i;
    ASSERT_TRUE(store_->Append(e).has_value());
  }
  const std::string full = *platform::readFile(store_->logPath("full"));
  for (size_t len = 0; len <= full.size(); ++len) {
    writeLog("cut", full.substr(0, len));
    auto l = store_->List("cut");
    // Each line feed inside the prefix closes one whole event.
    const size_t complete = static_cast<size_t>(std::count(full.begin(), full.begin() + len, '\n'));
    ASSERT_TRUE(l.ok()) << "len " << len << ": " << l.error->message();
    // A prefix of a line decodes only when it is the whole line.
    const bool lastDecodes = len < full.size() && full[len] == '\n' && len > 0 && full[len - 1] != '\n';
    // Take a first line of n bytes. Cut at n, no line feed is there but the text decodes, giving 0
    // + 1 events; cut at n + 1, the line feed is included, giving 1 + 0. A cut anywhere before n
    // gives none.
    EXPECT_EQ(l.events.size(), complete + (lastDecodes ? 1 : 0)) << "len " << len;
  }
}

// Several processes and threads append to one run at once: every line lands
// whole and the count is exact. Windows has no fork: there the "processes"
// are groups of threads of this one.
TEST_F(StoreTest, ConcurrentAppendersNeverTearLines) {
  constexpr int kProcesses = 8, kThreads = 2, kEach = 250;
  // Runs one process's share and returns how many appends failed. The mutex guards the plain
  // counter its threads share, and joining them comes before the counter is read and before the
  // locals they refer to go away.
  auto appendAll = [&](int p) {
    std::vector<std::thread> threads;
    int failures = 0;
    std::mutex mu;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Lengths vary from 0 to below 6000 bytes so that short and long lines meet, and each
          // process writes its own letter, 'a' for 0 up to 'h' for 7, which lets the reader spot
          // text mixed between processes.
          Event e{.runId = "shared", .type = "load",
                  .message = std::string(static_cast<size_t>((p * 131 + t * 17 + i * 61) % 6000), 'a' + p)};
          e.payload["p"] = p;
          e.payload["i"] = i;
          if (!store_->Append(e)) {
            std::lock_guard lock(mu);
            ++failures;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    return failures;
  };
#ifdef _WIN32
  std::vector<std::thread> groups;
  // Several groups add their result at the same time, so this counter is atomic.
  std::atomic<int> failures = 0;
  for (int p = 0; p < kProcesses; ++p) groups.emplace_back([&, p] { failures += appendAll(p); });
  for (auto& g : groups) g.join();
  EXPECT_EQ(failures, 0);
#else
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it never comes to TearDown, which would delete the
    // directory the other processes are still writing to. Its exit status is how failed appends
    // reach the parent.
    if (pid == 0) _exit(appendAll(p) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  // All children must have ended before the log is counted: 8 processes times 2 threads times 250
  // events makes 4000 lines.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  auto l = store_->List("shared");
  ASSERT_TRUE(l.ok()) << l.error->message();
  ASSERT_EQ(l.events.size(), static_cast<size_t>(kProcesses * kThreads * kEach));
  for (const Event& e : l.events) {
    const auto p = e.payload.at("p").as_int64();
    // An empty message passes too, since it holds no foreign letter.
    ASSERT_EQ(e.message.find_first_not_of(static_cast<char>('a' + p)), std::string::npos);
  }
}

#ifndef _WIN32
// On a file system that is full, a failed append leaves the log as it was,
// and the next append after space was freed adds a whole line.
TEST_F(StoreTest, AFullDiskLeavesTheLogAsItWas) {
  const std::string mnt = root_ + "/small";
  ASSERT_TRUE(platform::mkdirAll(mnt, 0755).has_value());
  // The small file system makes running out of space cheap and keeps it away from the real disk.
  // Where the mount is refused, the test is skipped rather than failed.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a 1 MiB tmpfs needs root: " << std::strerror(errno);
  }
  // Unmounts when the test body ends, also when an ASSERT returns early. That is before TearDown,
  // which could not remove a directory still in use as a mount point. MNT_DETACH lets the unmount
  // go ahead even if something there is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  auto store = Store::New(mnt + "/home");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->Append({.runId = "r", .type = "run.created", .message = "task"}).has_value());
  const std::string before = *platform::readFile(store->logPath("r"));
  // Fill the file system to its last byte.
  const std::string filler = mnt + "/filler";
  std::string block(4096, 'f');
  while (platform::appendFile(filler, block, 0644)) {
  }
  // Space smaller than a whole block may remain after the first loop, so the rest is filled byte
  // by byte.
  block.resize(1);
  while (platform::appendFile(filler, block, 0644)) {
  }
  // Lines that need space the file system no longer has.
  for (size_t size : {size_t{6000}, size_t{20000}}) {
    auto failed = store->Append({.runId = "r", .type = "approval.granted", .message = std::string(size, 'a')});
    ASSERT_FALSE(failed.has_value());
    // Append tries again after making sure the directory exists, so this is the error of its
    // second attempt.
    EXPECT_EQ(failed.error().message(), "write " + store->logPath("r") + ": " + std::strerror(ENOSPC));
    // A partial line left here would run together with the next append and make a line that does
    // not decode.
    EXPECT_EQ(*platform::readFile(store->logPath("r")), before);
  }
  ASSERT_TRUE(platform::removeAll(filler).has_value());
  // The same size that failed before now fits, which shows that the earlier failure did not make
  // the log unusable.
  ASSERT_TRUE(store->Append({.runId = "r", .type = "approval.granted", .message = std::string(6000, 'a')}));
  auto l = store->List("r");
  ASSERT_TRUE(l.ok()) << l.error->message();
  ASSERT_EQ(l.events.size(), 2u);
  EXPECT_EQ(l.events[1].message.size(), 6000u);
}
#endif

}  // namespace
}  // namespace plr::events
