// A client for one tool module: starts the module's executable as a child,
// performs the protocol's handshake over its standard input and output, then
// lists its tools or calls one, and finally terminates it.
//
// A client is short-lived in practice (one request, then Close), but several
// threads may make requests on one client at the same time. Every wait
// honours the caller's Context; the child never outlives Close or the end of
// the context the client was created under.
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

#include "base/error.h"
#include "mcp/context.h"
#include "mcp/protocol.h"
#include "platform/process.h"

namespace plr::mcp {

class Client {
 public:
  // Closes the client if that has not happened yet.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The module's tools; an empty list when the answer carried none.
  base::Result<std::vector<ToolDescriptor>> ListTools(const Context& ctx);
  // Calls one tool. arguments is raw JSON, sent compactly; empty sends none.
  // The result's isError is handed back as it came.
  base::Result<CallToolResult> CallTool(const Context& ctx, std::string_view name, std::string_view arguments);
  // What the module reported about itself in the handshake.
  ImplementationID ServerInfo() const { return serverInfo_; }
  // Fails every waiting request, terminates the child at once and reaps it.
  // Returns how the child ended as an error ("signal: killed"), which callers
  // may ignore; a second Close does nothing and returns no error.
  base::Status Close();

 private:
  // One request's answer: a queue that holds a single message. Filled or
  // closed exactly once, by whoever removes it from pending_.
  struct ResponseSlot {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<Message> message;
  };

  Client() = default;
  friend base::Result<std::unique_ptr<Client>> newClientFromCmd(const Context& ctx,
                                                                 const platform::ProcessSpec& proc);

  // Sends a request and waits for its answer; the raw result (empty when the
  // answer had none). The parameters are encoded once the request has its id.
  base::Result<std::string> call(const Context& ctx, std::string_view method,
                                 const std::function<base::Result<std::string>()>& encodeParams);
  base::Status notify(std::string_view method, const std::string& params);
  base::Status send(const Message& m);
  void readLoop();
  void deliver(Message&& m);
  void answerModule(const Incoming& request);
  void replyLoop();
  void drainErrors();
  void watchContext(Context ctx);

  std::unique_ptr<platform::Child> cmd_;

  std::mutex mu_;  // guards nextID_, pending_ and closed_
  int64_t nextID_ = 0;
  std::map<int64_t, std::shared_ptr<ResponseSlot>> pending_;
  bool closed_ = false;
  // Why the module's output ended, once it has; requests then fail at once.
  std::string outputEnded_;

  ImplementationID serverInfo_;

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
};

// Starts the executable at path with args and performs the handshake under
// ctx. A path without a directory is looked up on PATH. env holds extra NAME=VALUE entries added after this program's own
// environment (a later entry for a name wins); when empty the child inherits
// this program's environment unchanged. The child is terminated when ctx ends.
base::Result<std::unique_ptr<Client>> NewClientEnv(const Context& ctx, const std::vector<std::string>& env,
                                                   const std::string& path, const std::vector<std::string>& args);

// The handshake's time limit: SOLVANE_OS_V3_MCP_INIT_TIMEOUT_SEC when it
// starts with a whole number of seconds from 5 to 300, else 45 seconds.
std::chrono::seconds initTimeout();

}  // namespace plr::mcp
