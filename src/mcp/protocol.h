// The protocol records of the Model Context Protocol's stdio transport:
// JSON-RPC 2.0 messages, one compact JSON document per line, and the
// initialize, tools/list and tools/call payloads. Keys are the protocol's own
// lower camel case; encoders write fields in declared order and leave out the
// ones marked as omitted when empty.
//
// Raw JSON members (params, result, inputSchema, arguments, error data) are
// kept as the text the peer sent, so nothing is lost or reordered before the
// record that wants them decodes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace plr::mcp {

inline constexpr std::string_view kJSONRPCVersion = "2.0";
// The protocol revision the client offers; the module answers with the one
// it speaks, which must be among those the client accepts (the current
// SDKs' list).
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
inline constexpr std::string_view kAcceptedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                 "2024-11-05"};
bool acceptedProtocolVersion(std::string_view version);
inline constexpr std::string_view kClientName = "pelloran-solvane-os-v3";
inline constexpr std::string_view kClientVersion = "v3-dev";
// The longest line, without its line feed, that either side may send.
inline constexpr size_t kMaxLineBytes = 65535;

// The error member of an answer. As an error value its text is the message
// alone; the code and data travel as detail (base::Error::rpc()).
struct RPCError {
  int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON; empty when absent

  base::Error toError() const;
};

// One line on the wire, in either direction.
struct Message {
  std::string jsonrpc;
  std::optional<int64_t> id;  // absent in notifications
  std::string method;
  std::string params;  // raw JSON; empty when absent
  std::string result;  // raw JSON; empty when absent
  std::optional<RPCError> error;
};

struct ImplementationID {
  std::string name;
  std::string version;

  friend bool operator==(const ImplementationID&, const ImplementationID&) = default;
};

struct CapabilityFlags {
  bool listChanged = false;
};

struct Capabilities {
  std::optional<CapabilityFlags> tools;
  // The client's: a person can answer a module's questions, in a form or by
  // visiting an address ({"form":{},"url":{}}). Never read from a module.
  bool elicitation = false;
};

struct InitializeParams {
  std::string protocolVersion;
  Capabilities capabilities;
  ImplementationID clientInfo;
};

struct InitializeResult {
  std::string protocolVersion;
  Capabilities capabilities;
  ImplementationID serverInfo;
};

struct ToolDescriptor {
  std::string name;
  std::string description;
  std::string inputSchema;  // raw JSON; empty when absent
  // The whole descriptor object as the module sent it, compact (title,
  // annotations, outputSchema and whatever else it holds); empty when the
  // element was not an object.
  std::string raw;

  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

struct ListToolsResult {
  std::vector<ToolDescriptor> tools;
};

struct CallToolParams {
  std::string name;
  std::string arguments;  // raw JSON; left out when empty
  // Sent as "_meta": {"progressToken": ...} when present, so that the
  // module may report its progress on the call.
  std::optional<int64_t> progressToken;
};

// "notifications/progress": how far a request has got. The token is kept
// as compact raw JSON (a string or a number); total is absent when the
// module does not know it.
struct ProgressNotification {
  std::string progressToken;
  double progress = 0;
  std::optional<double> total;
  std::string message;
};

// "notifications/message": one log entry. data is shown as text: a string
// as it is, anything else as compact JSON.
struct LogNotification {
  std::string level;
  std::string logger;
  std::string data;
};

struct ToolContent {
  std::string type;
  std::string text;
  std::string data;
  std::string mimeType;

  friend bool operator==(const ToolContent&, const ToolContent&) = default;
};

struct CallToolResult {
  std::vector<ToolContent> content;
  bool isError = false;
  // The whole result object as the module sent it, compact; empty when the
  // answer had none.
  std::string raw;
};

// ---- encoding (compact JSON, no line feed) ----

// The raw members must hold compact JSON (as compactJson makes it).
std::string encodeMessage(const Message& m);
std::string encodeInitializeParams(const InitializeParams& p);
// Fails when the arguments are not valid JSON.
base::Result<std::string> encodeCallToolParams(const CallToolParams& p);

// raw without insignificant white space, with <, >, &, U+2028 and U+2029 in
// strings escaped as everywhere else in the program's JSON; member order,
// number spelling and everything else kept byte for byte. Fails when raw is
// not exactly one JSON value.
base::Result<std::string> compactJson(std::string_view raw);

// A tool descriptor as the JSON object {"name", "description",
// "inputSchema"}, the schema written as a value (null when absent), followed
// by every other member the module sent, in its order; then, when given,
// one more member under extraKey (a member the module sent under that key is
// left out, so that no key appears twice).
void writeToolDescriptor(base::JsonWriter& w, const ToolDescriptor& t, std::string_view extraKey = {},
                         const boost::json::value* extra = nullptr);

// ---- decoding ----
//
// Keys match exactly first, then without regard to ASCII case; unknown keys
// are ignored; a JSON null leaves a field empty; a value of the wrong type is
// an error naming the field.

// One line. An id must be an integer; null counts as absent.
base::Result<Message> decodeMessage(std::string_view line);

// A line from the module, sorted by what it is to the client. A line that
// carries a method is the module's own request (with an id) or notification
// (without one), never an answer, whatever its id. A request's id may be any
// JSON string or number and is kept as raw JSON, since its answer must carry
// it back unchanged.
struct Incoming {
  enum class Kind { kOther, kAnswer, kRequest, kNotification };
  Kind kind = Kind::kOther;
  Message message;    // kAnswer: the decoded answer
  std::string method;  // kRequest and kNotification
  std::string id;      // kRequest: the id as compact raw JSON
  std::string params;  // kRequest and kNotification: raw JSON; empty when absent
};
// kOther for lines that are not JSON objects, answers that do not decode and
// requests whose method is not a string or whose id is neither a string nor a
// number.
Incoming decodeIncoming(std::string_view line);

// The answer to a request from the module: {"jsonrpc","id","result"} or
// {"jsonrpc","id","error"}, with rawId as decodeIncoming kept it. result is
// raw compact JSON and used when error is absent.
std::string encodeReply(std::string_view rawId, std::string_view result, const std::optional<RPCError>& error);
base::Result<InitializeResult> decodeInitializeResult(std::string_view raw);
base::Result<ListToolsResult> decodeListToolsResult(std::string_view raw);
base::Result<CallToolResult> decodeCallToolResult(std::string_view raw);
// Fail when a required member (progressToken and progress; level) is
// missing or of the wrong type.
base::Result<ProgressNotification> decodeProgressNotification(std::string_view raw);
base::Result<LogNotification> decodeLogNotification(std::string_view raw);

}  // namespace plr::mcp
