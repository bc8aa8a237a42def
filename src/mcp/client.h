// A client for one tool module: starts the module's executable as a child,
// performs the protocol's handshake over its standard input and output, then
// lists its tools or calls one, and finally terminates it.
//
// A client is short-lived in practice (one request, then Close), but several
// threads may make requests on one client at the same time. Every wait
// honours the caller's Context; the child never outlives Close or the end of
// the context the client was created under. When a request's context ends
// (a time limit, an interruption), the module is first sent the protocol's
// "notifications/cancelled" for it and given a short grace (kCancelGrace)
// before its process group is terminated.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/elicitation.h"
#include "mcp/limits.h"
#include "mcp/protocol.h"
#include "platform/process.h"

namespace plr::mcp {

// How much of a module's standard error is kept for errors and the log.
inline constexpr size_t kStderrTailBytes = 4096;

// What a module tells the person while its requests run. Called on the
// client's reader task, one call at a time: quick, and never a call back
// into the client.
class Observer {
 public:
  virtual ~Observer() = default;
  // A "notifications/progress" for a request of this client that is still
  // waiting.
  virtual void progress(const ProgressNotification& /*n*/) {}
  // A "notifications/message"; the entry is also kept with the module's
  // standard error.
  virtual void log(const LogNotification& /*n*/) {}
};

// A person who can answer a module's questions. Only a client that has one
// declares the capability, so a module knows whether it may ask. Questions
// come one at a time, on a task of their own; ask returns the person's
// answer, or cancel soon after ctx ends (the module gave up the question,
// ended or was closed).
class Asker {
 public:
  virtual ~Asker() = default;
  virtual Answer ask(const Question& question, const base::Context& ctx) = 0;
};

// A request's time limit that the module's progress extends: each progress
// report gives the request the whole limit again from then, up to
// kProgressLimitFactor times the limit from start. The time the person
// takes to answer a question of the module does not count.
struct ProgressLimit {
  std::chrono::steady_clock::duration value{};
  // What the limit is, as in Limit ("120 s (SOLVANE_OS_V3_MCP_REQUEST_TIMEOUT_SEC)").
  std::string description;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};
inline constexpr int kProgressLimitFactor = 10;

struct ClientOptions {
  // Extra NAME=VALUE entries after this program's environment, which the
  // child gets without the withheld variables (platform::childEnviron); a
  // later entry for a name wins.
  std::vector<std::string> env;
  // The handshake's limit; when absent the environment's (initTimeout).
  std::optional<Limit> initLimit;
  // A file to which the module's standard error tail is appended when the
  // client closes (with a header line naming the time, the process and how
  // it ended); empty for none. Kept below about 256 KiB: a larger one is
  // moved to "<file>.1" first.
  std::string stderrLog;
  std::shared_ptr<Observer> observer;
  // Who answers the module's questions; none: the client declares no
  // elicitation capability and refuses a question as an unknown method.
  std::shared_ptr<Asker> asker;
};

class Client {
 public:
  // Closes the client if that has not happened yet.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The module's tools; an empty list when the answer carried none.
  base::Result<std::vector<ToolDescriptor>> ListTools(const base::Context& ctx);
  // Calls one tool. arguments is raw JSON, sent compactly; empty sends none.
  // The result's isError is handed back as it came.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view name, std::string_view arguments);
  // As above, under limit as well as ctx: progress reports extend it. The
  // last report is in lastProgress when the call returns.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view name, std::string_view arguments,
                                        const ProgressLimit& limit,
                                        std::optional<ProgressNotification>* lastProgress = nullptr);
  // What the module reported about itself in the handshake.
  ImplementationID ServerInfo() const { return serverInfo_; }
  // The protocol revision the module answered the handshake with, one of
  // kAcceptedProtocolVersions.
  std::string ProtocolVersion() const { return protocolVersion_; }
  // Fails every waiting request, terminates the child at once and reaps it.
  // Returns how the child ended as an error ("signal: killed"), which callers
  // may ignore; a second Close does nothing and returns no error.
  base::Status Close();

  // The last lines the module wrote to its standard error (at most about
  // kStderrTailBytes), without the final line feed; complete once the client
  // has closed.
  std::string stderrTail() const;
  // err with the last lines (at most 20) of the module's standard error tail
  // on lines of their own after the message ("module stderr (last
  // lines):"), when there are any; call after Close.
  base::Error explain(const base::Error& err) const;

 private:
  // One request's answer: a queue that holds a single message. Filled or
  // closed exactly once, by whoever removes it from pending_.
  struct ResponseSlot {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<Message> message;
    // Guarded by the client's mu_: whether the module may be told that the
    // request was given up, and whether it has been.
    bool cancellable = true;
    bool cancelSent = false;
    // Guarded by mu: the moving deadline of a request under a
    // ProgressLimit, and what wakes its waiter when it moves.
    struct Timing {
      ProgressLimit limit;
      std::chrono::steady_clock::time_point deadline, cap;
      bool extended = false;  // a progress report has moved the deadline
      bool paused = false;    // a question to the person is open
      std::chrono::steady_clock::time_point pausedAt;
      uint64_t generation = 0;
    };
    std::optional<Timing> timing;
    std::optional<ProgressNotification> lastProgress;
  };
  // A question of the module, waiting for the asker task.
  struct PendingQuestion {
    std::string id;  // the request's raw id
    Question question;
  };

  Client() = default;
  friend base::Result<std::unique_ptr<Client>> newClientFromCmd(const base::Context& ctx, const platform::ProcessSpec& proc,
                                                                 const ClientOptions& options);

  // Sends a request and waits for its answer; the raw result (empty when the
  // answer had none). The parameters are encoded once the request has its id.
  // With timing, the request's time limit moves as the module reports
  // progress; the answer's slot is handed back through slotOut.
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 const std::function<base::Result<std::string>(int64_t id)>& encodeParams,
                                 const ProgressLimit* timing = nullptr,
                                 std::shared_ptr<ResponseSlot>* slotOut = nullptr);
  // Waits for the answer of a request under a moving deadline; false with
  // err set when the time ran out or ctx ended.
  bool waitTimed(const base::Context& ctx, ResponseSlot& slot, std::unique_lock<std::mutex>& lock,
                 std::optional<base::Error>& err);
  base::Status notify(std::string_view method, const std::string& params);
  base::Status send(const Message& m);
  // Tells the module that request id was given up, once, unless the request
  // has its answer already or may not be cancelled (the handshake). True
  // when the module has been told.
  bool abandon(int64_t id, std::string_view reason);
  // Waits up to the cancellation grace for the module to end by itself.
  void graceForModule();
  // Queues a line for the module's input; force ignores the queue's limit.
  void queueLine(std::string line, bool force);
  void readLoop();
  void deliver(Message&& m);
  void answerModule(const Incoming& request, std::string_view line);
  void onNotification(const Incoming& n, std::string_view line);
  void onProgress(const ProgressNotification& n);
  void onLog(const LogNotification& n);
  // Pauses or resumes the clocks of the waiting requests while a question
  // is open.
  void pauseClocks(bool paused);
  void askLoop();
  void endQuestions();
  void replyLoop();
  void drainErrors();
  void watchContext(base::Context ctx);

  void logStderr(const std::string& exit) const;

  std::unique_ptr<platform::Child> cmd_;
  std::string stderrLog_;

  mutable std::mutex errMu_;  // guards the three below
  std::string errTail_;       // the end of the module's standard error
  bool errTruncated_ = false;  // errTail_ does not start at the beginning
  bool drainEnded_ = false;    // the error pipe has reached its end
  std::condition_variable_any errDrained_;

  std::mutex mu_;  // guards nextID_, pending_, closed_ and outputEnded_
  std::condition_variable_any ended_;  // notified when the output ends or the client closes
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<ResponseSlot>> pending_;
  bool closed_ = false;
  // Why the module's output ended, once it has; requests then fail at once.
  std::string outputEnded_;

  ImplementationID serverInfo_;
  std::string protocolVersion_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<Asker> asker_;
  bool questionOpen_ = false;  // guarded by mu_

  std::thread reader_, drain_, watcher_;

  // Answers to the module's own requests wait here for the replier task,
  // started with the first of them, so that the reader never waits on a
  // module that has stopped reading its input. At most about one line's
  // worth is kept; a module that asks faster than it reads loses the rest.
  std::mutex replyMu_;  // guards the fields below and the start of replier_
  std::condition_variable replyCv_;
  std::deque<std::string> replies_;
  size_t replyBytes_ = 0;
  bool stopReplying_ = false;
  std::thread replier_;
  std::mutex watchMu_;
  std::condition_variable_any watchCv_;
  bool stopWatching_ = false;

  // The module's questions wait here for the asker task, started with the
  // first of them, so that the reader goes on reading (progress, pings)
  // while the person answers.
  std::mutex askMu_;  // guards the fields below and the start of asker task
  std::condition_variable askCv_;
  std::deque<PendingQuestion> questions_;
  bool stopAsking_ = false;
  std::string askingId_;                  // the raw id of the open question
  std::optional<base::Context> askingCtx_;  // ended to give the open question up
  bool askingGivenUp_ = false;              // the module withdrew the open question
  std::thread askTask_;
};

// How long a module that was told a request is given up (on a time limit or
// an interruption) may take to end by itself before it is terminated.
inline constexpr std::chrono::milliseconds kCancelGrace{100};

// Starts the executable at path with args and performs the handshake under
// ctx. A path without a directory is looked up on PATH. env holds extra
// NAME=VALUE entries added after this program's own environment less the
// withheld variables (platform::childEnviron; a later entry for a name wins).
// The child is terminated when ctx ends.
base::Result<std::unique_ptr<Client>> NewClientEnv(const base::Context& ctx, const std::vector<std::string>& env,
                                                   const std::string& path, const std::vector<std::string>& args);
// NewClientEnv with options. A failed handshake's error carries the module's
// standard error tail (Client::explain).
base::Result<std::unique_ptr<Client>> NewClient(const base::Context& ctx, const std::string& path,
                                                const std::vector<std::string>& args, const ClientOptions& options);

// The handshake's time limit: SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC when it
// starts with a whole number of seconds from 5 to 300, else 45 seconds
// (kInitLimit).
std::chrono::seconds initTimeout();

}  // namespace plr::mcp
