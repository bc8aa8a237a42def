/*
 * Translates between JSON text and the protocol records. Decoding looks at each input in two ways:
 * a parse into Boost.JSON values gives validation, types and decoded strings, and a scan of the
 * same text finds members whose spelling must survive. The scan assumes well-formed text, so the
 * parse has to succeed first, and both must be given the same text. Encoding builds the output in
 * a fixed member order and, in the string-based encoders, pastes raw members in without escaping.
 * Failures travel as Result or Status, except in decodeIncoming, which leaves what it cannot use
 * as kOther.
 */
#include "mcp/protocol.h"

#include <fmt/format.h>

#include "base/json_scan.h"
#include "base/strings.h"

namespace plr::mcp {

using base::Error;
using base::fail;
using base::Result;
using base::Status;
namespace json = boost::json;

namespace {

// ---- locating raw members in JSON text that has already been validated ----

using base::isJsonSpace;
using base::skipJsonSpace;
using base::skipJsonString;
using base::skipJsonValue;

std::string decodeKey(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) return std::string(literal.substr(1, literal.size() - 2));
  auto v = base::parseJson(literal);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The text of the member of the object text obj whose key is name, exactly
// (the protocol's member names are case-sensitive); the last one when the
// key repeats.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view name) {
  size_t i = skipJsonSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  std::optional<std::string_view> exact;
  i = skipJsonSpace(obj, i + 1);
  while (i < obj.size() && obj[i] == '"') {
    const size_t keyEnd = skipJsonString(obj, i);
    const std::string key = decodeKey(obj.substr(i, keyEnd - i));
    i = skipJsonSpace(obj, keyEnd);
    // Steps over the colon without checking it, which is sound only because the text has already
    // been parsed.
    i = skipJsonSpace(obj, i + 1);  // the colon
    const size_t valueEnd = skipJsonValue(obj, i);
    const std::string_view value = obj.substr(i, valueEnd - i);
    // No early exit: a later duplicate overwrites an earlier one. Boost.JSON's parser also keeps
    // the last duplicate, so the text found here and the parsed value describe the same member.
    if (key == name) exact = value;
    i = skipJsonSpace(obj, valueEnd);
    if (i < obj.size() && obj[i] == ',') i = skipJsonSpace(obj, i + 1);
  }
  return exact;
}

// Splits an array's text into views of its top-level elements; anything but an array gives an
// empty list. Whole values are skipped at a time, so nested commas do not split: [1, {"a":[2,3]}]
// gives 1 and {"a":[2,3]}. The views point into arr and must not outlive its text.
std::vector<std::string_view> rawElements(std::string_view arr) {
  std::vector<std::string_view> out;
  size_t i = skipJsonSpace(arr, 0);
  if (i >= arr.size() || arr[i] != '[') return out;
  i = skipJsonSpace(arr, i + 1);
  while (i < arr.size() && arr[i] != ']') {
    const size_t end = skipJsonValue(arr, i);
    out.push_back(arr.substr(i, end - i));
    i = skipJsonSpace(arr, end);
    if (i < arr.size() && arr[i] == ',') i = skipJsonSpace(arr, i + 1);
  }
  return out;
}

// A raw member as it is kept in a record: compact, with "null" kept as
// written (the member was there).
Result<std::string> rawField(std::string_view obj, std::string_view name) {
  auto raw = rawMember(obj, name);
  // Empty text can stand for "absent" because no JSON value has an empty text.
  if (!raw) return std::string();
  return compactJson(*raw);
}

// ---- members of decoded objects, by their exact names ----
//
// Unlike the program's own files, whose keys are matched without regard to
// case, a module's messages are read as the protocol spells them: "ID" is not
// "id". A null member counts as absent.

const json::value* member(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// An absent or null member is a success that leaves out untouched, so the caller's initial value
// serves as the default. readBool works the same way.
Status readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return fail(base::typeError(name, *v, "string"));
  out = std::string(v->get_string());
  return {};
}

// The exactly named member is copied into an object of its own before base::readInt sees it, so no
// other spelling of the key in obj can be picked up. An absent or null member arrives there as an
// empty object.
Status readInt(const json::object& obj, std::string_view name, int64_t& out) {
  json::object one;
  if (const json::value* v = member(obj, name)) one[name] = *v;
  return base::readInt(one, name, out);
}

Status readBool(const json::object& obj, std::string_view name, bool& out) {
  const json::value* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_bool()) return fail(base::typeError(name, *v, "bool"));
  out = v->get_bool();
  return {};
}

// Has three outcomes: an error for a wrong type, a null pointer for an absent or null member, and
// otherwise a pointer into obj. Callers must test both the Result and the pointer, and keep obj
// alive while they use it.
Result<const json::object*> readObject(const json::object& obj, std::string_view name) {
  const json::value* v = member(obj, name);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) return fail(base::typeError(name, *v, "object"));
  return &v->get_object();
}

Error notAnObject(const json::value& v, std::string_view record) {
  return Error(fmt::format("json: cannot decode {} into {}", base::jsonKindName(v), record));
}

// The object of a record's JSON text; null when the text is the JSON null.
Result<std::optional<json::object>> parseRecord(std::string_view raw, std::string_view record) {
  auto v = base::parseJson(raw);
  if (!v) return fail(v.error());
  if (v->is_null()) return std::optional<json::object>();
  if (!v->is_object()) return fail(notAnObject(*v, record));
  return std::optional<json::object>(std::move(v->get_object()));
}

// Fills out field by field, so a bad version leaves the name already set. The caller drops the
// whole record on failure.
Status readImplementationID(const json::object& obj, std::string_view name, ImplementationID& out) {
  auto o = readObject(obj, name);
  if (!o) return fail(o.error());
  if (*o == nullptr) return {};
  if (auto st = readString(**o, "name", out.name); !st) return st;
  return readString(**o, "version", out.version);
}

// The presence of tools carries meaning apart from its flags: {"tools":{}} sets out.tools with
// listChanged false, while {} leaves it unset.
Status readCapabilities(const json::object& obj, std::string_view name, Capabilities& out) {
  auto o = readObject(obj, name);
  if (!o) return fail(o.error());
  if (*o == nullptr) return {};
  auto tools = readObject(**o, "tools");
  if (!tools) return fail(tools.error());
  if (*tools == nullptr) return {};
  CapabilityFlags flags;
  if (auto st = readBool(**tools, "listChanged", flags.listChanged); !st) return st;
  out.tools = flags;
  return {};
}

// The elements of a list member, each with its DOM value and its text.
struct Element {
  const json::value* value;
  std::string_view raw;
};

// Pairs the parsed elements with their texts by position, which works because both keep the
// array's order. Null elements are let through, and the callers turn them into empty records so
// that positions are kept; any other non-object fails the whole list.
Result<std::vector<Element>> readList(const json::object& obj, std::string_view raw, std::string_view name,
                                      std::string_view want) {
  std::vector<Element> out;
  const json::value* v = member(obj, name);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return fail(base::typeError(name, *v, want));
  const std::vector<std::string_view> texts = rawElements(rawMember(raw, name).value_or(""));
  const json::array& arr = v->get_array();
  for (size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_null() && !arr[i].is_object()) return fail(base::typeError(name, arr[i], want));
    out.push_back({&arr[i], i < texts.size() ? texts[i] : std::string_view("null")});
  }
  return out;
}

// Writes the comma first, so the object must already hold a member. The key is escaped but raw is
// copied as it is, so it has to be JSON text, not a plain string.
void appendRawMember(std::string& out, std::string_view key, std::string_view raw) {
  out += ',';
  base::appendJsonString(out, key);
  out += ':';
  out += raw;
}

// Starts with a comma like appendRawMember. The code and message are written even when zero or
// empty; data appears only when there is some. Doubled braces are fmt's spelling of a literal
// brace.
void appendError(std::string& out, const RPCError& e) {
  out += fmt::format(",\"error\":{{\"code\":{},\"message\":", e.code);
  base::appendJsonString(out, e.message);
  if (!e.data.empty()) appendRawMember(out, "data", e.data);
  out += '}';
}

}  // namespace

bool acceptedProtocolVersion(std::string_view version) {
  for (std::string_view v : kAcceptedProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

Error RPCError::toError() const {
  return Error(message).withRpc(base::RpcErrorDetail{code, message, data});
}

// ---- encoding ----

Result<std::string> compactJson(std::string_view raw) {
  // Parsing first rejects malformed text, which lets the loop below track nothing but whether it
  // is inside a string. The parsed value is discarded, since writing it out again could change
  // number spelling or member order.
  if (auto v = base::parseJson(raw); !v) return fail(v.error());
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (isJsonSpace(c)) continue;
      out += c;
      inString = c == '"';
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        break;
      case '"':
        out += c;
        inString = false;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // U+2028 and U+2029 end lines in JavaScript.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < raw.size() &&
            static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(raw[i + 2]) & 0xFE) == 0xA8) {
          // The two separators are the bytes E2 80 A8 and E2 80 A9. Masking with 0xFE clears the
          // last bit, so one test accepts both, and the third byte then picks the escape.
          out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips two of the three bytes; the loop's own increment skips the other.
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string encodeMessage(const Message& m) {
  std::string out = "{\"jsonrpc\":";
  base::appendJsonString(out, m.jsonrpc);
  // Tests presence, not value, so id 0 is sent.
  if (m.id) out += fmt::format(",\"id\":{}", *m.id);
  if (!m.method.empty()) {
    out += ",\"method\":";
    base::appendJsonString(out, m.method);
  }
  if (!m.params.empty()) appendRawMember(out, "params", m.params);
  if (!m.result.empty()) appendRawMember(out, "result", m.result);
  if (m.error) appendError(out, *m.error);
  out += '}';
  return out;
}

std::string encodeInitializeParams(const InitializeParams& p) {
  base::JsonWriter w;
  w.beginObject();
  w.field("protocolVersion", p.protocolVersion);
  w.key("capabilities");
  w.beginObject();
  if (p.capabilities.tools) {
    w.key("tools");
    w.beginObject();
    // A false flag is left out but the surrounding object stays, giving "tools":{}, so the
    // capability itself is still announced.
    if (p.capabilities.tools->listChanged) w.field("listChanged", true);
    w.endObject();
  }
  if (p.capabilities.elicitation) {
    w.key("elicitation");
    w.raw(R"({"form":{},"url":{}})");
  }
  w.endObject();
  w.key("clientInfo");
  w.beginObject();
  w.field("name", p.clientInfo.name);
  w.field("version", p.clientInfo.version);
  w.endObject();
  w.endObject();
  return w.take();
}

// Arguments may be any JSON value as the caller wrote it; compacting them validates them and
// removes line breaks between tokens, which would otherwise split the line on the wire. Bad
// arguments return the parser's error and no partial output.
Result<std::string> encodeCallToolParams(const CallToolParams& p) {
  std::string out = "{\"name\":";
  base::appendJsonString(out, p.name);
  if (!p.arguments.empty()) {
    auto args = compactJson(p.arguments);
    if (!args) return fail(args.error());
    appendRawMember(out, "arguments", *args);
  }
  if (p.progressToken) out += fmt::format(",\"_meta\":{{\"progressToken\":{}}}", *p.progressToken);
  out += '}';
  return out;
}

// Writes the three fixed members from the decoded fields and takes the rest from the kept
// descriptor text. extraKey must not be one of the three fixed names, because those are written
// without regard to it.
void writeToolDescriptor(base::JsonWriter& w, const ToolDescriptor& t, std::string_view extraKey,
                         const json::value* extra) {
  w.beginObject();
  w.field("name", t.name);
  w.field("description", t.description);
  w.key("inputSchema");
  // An absent schema is turned into a JSON null value so that it takes the same path as a parsed
  // one; a schema that does not parse is written as null too.
  auto schema = t.inputSchema.empty() ? Result<json::value>(json::value()) : base::parseJson(t.inputSchema);
  if (schema) {
    w.value(*schema);
  } else {
    w.null();
  }
  // Empty raw text becomes null, which is not an object, so no further members are added.
  if (auto whole = t.raw.empty() ? Result<json::value>(json::value()) : base::parseJson(t.raw);
      whole && whole->is_object()) {
    for (const auto& kv : whole->get_object()) {
      // Already written above from the decoded fields; writing them again would repeat the keys.
      if (kv.key() == "name" || kv.key() == "description" || kv.key() == "inputSchema") continue;
      if (extra != nullptr && kv.key() == extraKey) continue;
      w.key(kv.key());
      w.value(kv.value());
    }
  }
  if (extra != nullptr) {
    w.key(extraKey);
    w.value(*extra);
  }
  w.endObject();
}

// ---- decoding ----

namespace {

// obj must be the parsed form of line: typed fields come from obj and raw members from line. The
// raw views are copied into strings, so the message does not depend on the line's lifetime. A null
// params or result is kept as the text null, while a null id or error counts as absent.
Result<Message> decodeMessageObject(const json::object& obj, std::string_view line) {
  Message m;
  if (auto st = readString(obj, "jsonrpc", m.jsonrpc); !st) return fail(st.error());
  if (const json::value* id = member(obj, "id"); id != nullptr && !id->is_null()) {
    int64_t value = 0;
    if (auto st = readInt(obj, "id", value); !st) return fail(st.error());
    m.id = value;
  }
  if (auto st = readString(obj, "method", m.method); !st) return fail(st.error());
  if (auto raw = rawMember(line, "params")) m.params = std::string(*raw);
  if (auto raw = rawMember(line, "result")) m.result = std::string(*raw);
  auto error = readObject(obj, "error");
  if (!error) return fail(error.error());
  if (*error != nullptr) {
    RPCError e;
    if (auto st = readInt(**error, "code", e.code); !st) return fail(st.error());
    if (auto st = readString(**error, "message", e.message); !st) return fail(st.error());
    if (const json::value* data = member(**error, "data"); data != nullptr && !data->is_null()) {
      // Searches in two steps, first for the error's text and then for data inside it, so that a
      // data member elsewhere in the line is not taken. Unlike params and result, the data is
      // compacted, which makes it ready for appendError.
      auto raw = rawField(rawMember(line, "error").value_or("{}"), "data");
      if (!raw) return fail(raw.error());
      e.data = std::move(*raw);
    }
    m.error = std::move(e);
  }
  return m;
}

}  // namespace

Result<Message> decodeMessage(std::string_view line) {
  auto parsed = parseRecord(line, "Message");
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return Message{};
  return decodeMessageObject(**parsed, line);
}

// Reports no errors: kind starts as kOther, and each early return below leaves it so unless the
// line has been fully recognised. The method is examined before the id because its presence alone
// separates the module's own messages from answers.
Incoming decodeIncoming(std::string_view line) {
  Incoming in;
  auto parsed = parseRecord(line, "Message");
  if (!parsed || !*parsed) return in;
  const json::object& obj = **parsed;
  const json::value* method = member(obj, "method");
  if (method == nullptr || method->is_null()) {
    // A line without a method is an answer candidate even without an id; matching the id to a
    // waiting request is left to the caller. A wrongly typed member, such as the id "7", makes the
    // decode fail.
    auto m = decodeMessageObject(obj, line);
    if (m) {
      in.kind = Incoming::Kind::kAnswer;
      in.message = std::move(*m);
    }
    return in;
  }
  if (!method->is_string()) return in;
  const json::value* id = member(obj, "id");
  if (id == nullptr || id->is_null()) {
    in.kind = Incoming::Kind::kNotification;
  } else if (id->is_string() || id->is_number()) {
    // Takes the id from the text rather than the parsed number, so 1.50 is returned as 1.50 and an
    // integer too large for 64 bits keeps its digits.
    auto raw = rawField(line, "id");
    if (!raw) return in;
    in.kind = Incoming::Kind::kRequest;
    in.id = std::move(*raw);
  } else {
    return in;
  }
  in.method = std::string(method->get_string());
  if (auto raw = rawMember(line, "params")) in.params = std::string(*raw);
  return in;
}

// Here error decides which member is written, so result is ignored when an error is given. rawId
// is pasted unquoted: a string id must still carry its quotes.
std::string encodeReply(std::string_view rawId, std::string_view result, const std::optional<RPCError>& error) {
  std::string out = "{\"jsonrpc\":";
  base::appendJsonString(out, kJSONRPCVersion);
  appendRawMember(out, "id", rawId);
  if (!error) {
    appendRawMember(out, "result", result);
  } else {
    appendError(out, *error);
  }
  out += '}';
  return out;
}

Result<InitializeResult> decodeInitializeResult(std::string_view raw) {
  auto parsed = parseRecord(raw, "InitializeResult");
  if (!parsed) return fail(parsed.error());
  InitializeResult r;
  // A null result gives an empty record rather than an error. Its empty protocolVersion is not in
  // the accepted list, so acceptedProtocolVersion refuses it.
  if (!*parsed) return r;
  const json::object& obj = **parsed;
  if (auto st = readString(obj, "protocolVersion", r.protocolVersion); !st) return fail(st.error());
  if (auto st = readCapabilities(obj, "capabilities", r.capabilities); !st) return fail(st.error());
  if (auto st = readImplementationID(obj, "serverInfo", r.serverInfo); !st) return fail(st.error());
  return r;
}

// One tool with a wrongly typed field fails the whole list. A null element still adds an empty
// descriptor.
Result<ListToolsResult> decodeListToolsResult(std::string_view raw) {
  auto parsed = parseRecord(raw, "ListToolsResult");
  if (!parsed) return fail(parsed.error());
  ListToolsResult r;
  if (!*parsed) return r;
  auto tools = readList(**parsed, raw, "tools", "list of tool descriptors");
  if (!tools) return fail(tools.error());
  for (const Element& e : *tools) {
    ToolDescriptor t;
    if (e.value->is_object()) {
      const json::object& obj = e.value->get_object();
      if (auto st = readString(obj, "name", t.name); !st) return fail(st.error());
      if (auto st = readString(obj, "description", t.description); !st) return fail(st.error());
      // Absent and null schemas stay distinct: the first is kept as empty text, the second as the
      // text null.
      auto schema = rawField(e.raw, "inputSchema");
      if (!schema) return fail(schema.error());
      t.inputSchema = std::move(*schema);
      auto whole = compactJson(e.raw);
      if (!whole) return fail(whole.error());
      t.raw = std::move(*whole);
    }
    r.tools.push_back(std::move(t));
  }
  return r;
}

Result<CallToolResult> decodeCallToolResult(std::string_view raw) {
  auto parsed = parseRecord(raw, "CallToolResult");
  if (!parsed) return fail(parsed.error());
  CallToolResult r;
  if (!*parsed) return r;
  auto content = readList(**parsed, raw, "content", "list of content items");
  if (!content) return fail(content.error());
  for (const Element& e : *content) {
    ToolContent c;
    if (e.value->is_object()) {
      const json::object& obj = e.value->get_object();
      // Pairs each key with the field it fills, so the four strings share one read and one error
      // path. The pointers refer to c and must be used before it is moved into the result.
      for (auto [key, field] : {std::pair{"type", &c.type}, std::pair{"text", &c.text}, std::pair{"data", &c.data},
                                std::pair{"mimeType", &c.mimeType}}) {
        if (auto st = readString(obj, key, *field); !st) return fail(st.error());
      }
    }
    r.content.push_back(std::move(c));
  }
  if (auto st = readBool(**parsed, "isError", r.isError); !st) return fail(st.error());
  return r;
}

namespace {

// Absent params arrive as empty text, which is not JSON. Reading it as null gives absent and null
// params the same "has no params" error instead of a syntax error.
Result<json::object> parseParams(std::string_view raw, std::string_view record) {
  auto parsed = parseRecord(raw.empty() ? std::string_view("null") : raw, record);
  if (!parsed) return fail(parsed.error());
  if (!*parsed) return fail(fmt::format("json: {} has no params", record));
  return std::move(**parsed);
}

// Fills an optional, so the caller can tell a missing number from a zero. Integers are converted,
// so 10 arrives as 10.0.
Status readNumber(const json::object& obj, std::string_view name, std::optional<double>& out) {
  const json::value* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_number()) return fail(base::typeError(name, *v, "number"));
  out = v->to_number<double>();
  return {};
}

}  // namespace

Result<ProgressNotification> decodeProgressNotification(std::string_view raw) {
  auto obj = parseParams(raw, "ProgressNotification");
  if (!obj) return fail(obj.error());
  ProgressNotification n;
  const json::value* token = member(*obj, "progressToken");
  if (token == nullptr || !(token->is_string() || token->is_number())) {
    return fail("json: ProgressNotification needs a progressToken that is a string or a number");
  }
  // Encoding keeps the quotes of a string token, so the string "3" and the number 3 remain
  // different tokens.
  n.progressToken = base::encodeCompact(*token);
  std::optional<double> progress;
  if (auto st = readNumber(*obj, "progress", progress); !st) return fail(st.error());
  // A progress of 0 is valid; only a missing or null one is refused here.
  if (!progress) return fail("json: ProgressNotification needs a progress");
  n.progress = *progress;
  if (auto st = readNumber(*obj, "total", n.total); !st) return fail(st.error());
  if (auto st = readString(*obj, "message", n.message); !st) return fail(st.error());
  return n;
}

Result<LogNotification> decodeLogNotification(std::string_view raw) {
  auto obj = parseParams(raw, "LogNotification");
  if (!obj) return fail(obj.error());
  LogNotification n;
  if (auto st = readString(*obj, "level", n.level); !st) return fail(st.error());
  // An empty level is refused just like a missing or null one, because both leave the field empty.
  if (n.level.empty()) return fail("json: LogNotification needs a level");
  if (auto st = readString(*obj, "logger", n.logger); !st) return fail(st.error());
  if (const json::value* data = member(*obj, "data")) {
    // A string is stored without quotes or escapes, for reading; other values are stored as JSON
    // text. The result therefore cannot be parsed back reliably.
    n.data = data->is_string() ? std::string(data->get_string()) : base::encodeCompact(*data);
  }
  return n;
}

}  // namespace plr::mcp
