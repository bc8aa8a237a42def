/*
 * Checks the encoders and decoders as functions from text to text or records, with no fixture or
 * state shared between tests. Expected output is mostly compared as a complete string, so member
 * order, spacing and escaping are part of what is pinned down. Tables of cases run in loops, with
 * SCOPED_TRACE naming the input that failed. Results are tested with ASSERT before most
 * dereferences, because a failed EXPECT would carry on into a missing value.
 */
#include "mcp/protocol.h"

#include <gtest/gtest.h>

namespace plr::mcp {
namespace {

// Covers which members disappear when empty and which do not. Both the message encoder and the two
// parameter encoders are checked here, since the output of one becomes the raw params of the
// other.
TEST(ProtocolTest, EncodesMessagesInFieldOrderLeavingOutEmptyFields) {
  // The inner braces engage the tools optional with its flag false, which is why "tools":{}
  // appears below. Elicitation keeps its default of false and is left out.
  const InitializeParams init{std::string(kProtocolVersion), Capabilities{CapabilityFlags{}},
                              ImplementationID{std::string(kClientName), std::string(kClientVersion)}};
  EXPECT_EQ(encodeMessage(Message{"2.0", 1, "initialize", encodeInitializeParams(init), "", {}}),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
            R"("capabilities":{"tools":{}},"clientInfo":{"name":"pelloran-solvane-os-v3","version":"v3-dev"}}})");
  EXPECT_EQ(encodeMessage(Message{"2.0", std::nullopt, "notifications/initialized", "", "", {}}),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // An id of 0 must still be written: absence is decided by the optional, not by the number. The
  // empty method is dropped.
  EXPECT_EQ(encodeMessage(Message{"2.0", 0, "", "", R"({"ok":true})", {}}), R"({"jsonrpc":"2.0","id":0,"result":{"ok":true}})");
  // The error data is handed over as raw JSON and must come out as an object, not as a quoted
  // string.
  EXPECT_EQ(encodeMessage(Message{"2.0", 4, "", "", "", RPCError{-32601, "Method not found", R"({"m":1})"}}),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found","data":{"m":1}}})");

  Capabilities listChanged{CapabilityFlags{true}};
  EXPECT_EQ(encodeInitializeParams(InitializeParams{"v", listChanged, {"n", "1"}}),
            R"({"protocolVersion":"v","capabilities":{"tools":{"listChanged":true}},"clientInfo":{"name":"n","version":"1"}})");
  // Here the tools optional is unset, so the capabilities object itself is empty, in contrast to
  // the "tools":{} above.
  EXPECT_EQ(encodeInitializeParams(InitializeParams{"v", {}, {"n", "1"}}),
            R"({"protocolVersion":"v","capabilities":{},"clientInfo":{"name":"n","version":"1"}})");
  // Where a person can answer, the modules' questions; the empty tools
  // member stays for the modules that expect it.
  EXPECT_EQ(encodeInitializeParams(InitializeParams{"v", {.tools = CapabilityFlags{}, .elicitation = true}, {"n", "1"}}),
            R"({"protocolVersion":"v","capabilities":{"tools":{},"elicitation":{"form":{},"url":{}}},)"
            R"("clientInfo":{"name":"n","version":"1"}})");
  EXPECT_EQ(*encodeCallToolParams(CallToolParams{"t", R"({"a":1})", 7}),
            R"({"name":"t","arguments":{"a":1},"_meta":{"progressToken":7}})");
}

TEST(ProtocolTest, DecodesProgressAndLogNotifications) {
  auto p = decodeProgressNotification(R"({"progressToken":"tok","progress":2.5,"total":10,"message":"half"})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The kept token includes its JSON quotes, which distinguishes it from a number; the numeric
  // token below is kept as a bare 3.
  EXPECT_EQ(p->progressToken, R"("tok")");
  EXPECT_EQ(p->progress, 2.5);
  EXPECT_EQ(p->total, 10);
  EXPECT_EQ(p->message, "half");
  auto bare = decodeProgressNotification(R"({"progressToken":3,"progress":1})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->progressToken, "3");
  EXPECT_FALSE(bare->total.has_value());
  // In turn: no token, a token of the wrong type, no progress, progress given as a string, and
  // empty text, which stands for a notification without params.
  for (std::string bad : {R"({"progress":1})", R"({"progressToken":{},"progress":1})", R"({"progressToken":1})",
                          R"({"progressToken":1,"progress":"1"})", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeProgressNotification(bad).has_value());
  }
  auto log = decodeLogNotification(R"({"level":"warning","logger":"db","data":"disk almost full"})");
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->level, "warning");
  EXPECT_EQ(log->logger, "db");
  EXPECT_EQ(log->data, "disk almost full");
  auto structured = decodeLogNotification(R"({"level":"info","data":{"rows": 3}})");
  ASSERT_TRUE(structured.has_value());
  // Data that is not a string comes back as compact JSON, so the space after the colon is gone.
  EXPECT_EQ(structured->data, R"({"rows":3})");
  EXPECT_FALSE(decodeLogNotification(R"({"data":"no level"})").has_value());
}

// The numbers 1.50 and 1e3 must keep their spelling, and z must stay ahead of a, which would fail
// if the arguments were written out from parsed values. White space goes between tokens but stays
// inside "x y". Empty arguments remove the member, while {} is sent. The two line separators stand
// in ordinary literals between the raw ones, since raw string literals do not interpret \x
// escapes.
TEST(ProtocolTest, ToolArgumentsAreSentCompactlyButOtherwiseAsGiven) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"", R"({"name":"t"})"},
      {"{}", R"({"name":"t","arguments":{}})"},
      {" {\n  \"z\" : 1.50,\t\"a\" : [ 1e3 , \"x y\" ]\r\n} ", R"({"name":"t","arguments":{"z":1.50,"a":[1e3,"x y"]}})"},
      {R"({"html":"<b>&</b>","q":"say \"hi\" \\ ","ls":"a)" "\xE2\x80\xA8" "\xE2\x80\xA9" R"(b"})",
       R"({"name":"t","arguments":{"html":"\u003cb\u003e\u0026\u003c/b\u003e","q":"say \"hi\" \\ ","ls":"a\u2028\u2029b"}})"},
      {"\"just a string\"", R"({"name":"t","arguments":"just a string"})"},
      {"[1, 2]", R"({"name":"t","arguments":[1,2]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = encodeCallToolParams(CallToolParams{"t", c.args});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // An unfinished object, two values in a row, a bare word and single quotes: each is refused by
  // the validation that precedes compaction.
  for (std::string bad : {"{", "{} {}", "nope", "{'a':1}"}) {
    SCOPED_TRACE(bad);
    auto got = encodeCallToolParams(CallToolParams{"t", bad});
    ASSERT_FALSE(got.has_value());
    // Compares with the parser's own message for the same text, so the encoder must pass the error
    // on unchanged without this test fixing its wording.
    EXPECT_EQ(got.error().message(), base::parseJson(bad).error().message());
  }
}

// An id must be an integer in both form and range. 1.0 is refused although its value is whole,
// because it is written as a fraction, and 18446744073709551615 is refused because it is 2^64-1,
// beyond the signed 64-bit range. A bare null decodes to an empty message, whereas an array, plain
// text and an empty line are errors.
TEST(ProtocolTest, DecodesMessagesWithIntegerIdsOnly) {
  struct Case {
    std::string line;
    std::optional<int64_t> id;  // expected id when the line decodes
    bool decodes;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", 7, true},
      // Member names are the protocol's, exactly: "ID" is not the id.
      {R"({"ID":8,"result":{}})", std::nullopt, true},
      {R"({"id":-3})", -3, true},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", std::nullopt, true},
      {R"({"id":null,"result":{}})", std::nullopt, true},
      {"null", std::nullopt, true},
      {R"({"id":"7","result":{}})", std::nullopt, false},
      {R"({"id":1.5})", std::nullopt, false},
      {R"({"id":1.0})", std::nullopt, false},
      {R"({"id":18446744073709551615})", std::nullopt, false},
      {R"({"jsonrpc":2,"id":1})", std::nullopt, false},
      {R"([1,2])", std::nullopt, false},
      {"fixture: working", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto m = decodeMessage(c.line);
    // The message is chosen conditionally because error() may be read only when decoding failed.
    ASSERT_EQ(m.has_value(), c.decodes) << (m ? "" : m.error().message());
    if (m) {
      EXPECT_EQ(m->id, c.id);
    }
  }
}

// The rows vary the method and the id independently, since those two decide the kind. An empty
// method still makes a request, as it is present and a string, while a null one counts as absent.
// Request ids are compared as text: 1.50 keeps its zero, and 18446744073709551616, which is 2^64,
// keeps its digits though no 64-bit integer can hold it. The string id "7" is fine on a request
// but spoils an answer, whose id must be an integer.
TEST(ProtocolTest, SortsLinesFromTheModuleIntoAnswersRequestsAndNotifications) {
  using Kind = Incoming::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string method, id;
    std::optional<int64_t> answerId;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"result":{}})", Kind::kAnswer, "", "", 2},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", Kind::kAnswer, "", "", std::nullopt},
      {R"({"jsonrpc":"2.0","method":null,"id":2,"result":{}})", Kind::kAnswer, "", "", 2},
      // A method makes a request of a line that also looks like an answer.
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", Kind::kRequest, "ping", "2", std::nullopt},
      {R"({"jsonrpc":"2.0","id":2,"method":"sampling/createMessage","result":{"tools":[]}})", Kind::kRequest,
       "sampling/createMessage", "2", std::nullopt},
      {R"({"jsonrpc":"2.0","id":2,"method":""})", Kind::kRequest, "", "2", std::nullopt},
      {R"({"method":"ping","id":"a <b>"})", Kind::kRequest, "ping", R"("a \u003cb\u003e")", std::nullopt},
      // Neither "Method" nor "ID" is a member of the protocol.
      {R"({"Method":"ping","ID":2})", Kind::kAnswer, "", "", std::nullopt},
      {R"({"method":"ping","id": 1.50 })", Kind::kRequest, "ping", "1.50", std::nullopt},
      {R"({"method":"ping","id":18446744073709551616})", Kind::kRequest, "ping", "18446744073709551616",
       std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})", Kind::kNotification,
       "notifications/message", "", std::nullopt},
      {R"({"method":"notifications/progress","id":null})", Kind::kNotification, "notifications/progress", "",
       std::nullopt},
      {R"({"method":"ping","id":true})", Kind::kOther, "", "", std::nullopt},
      {R"({"method":"ping","id":{"n":1}})", Kind::kOther, "", "", std::nullopt},
      {R"({"method":7,"id":2})", Kind::kOther, "", "", std::nullopt},
      {R"({"id":"7","result":{}})", Kind::kOther, "", "", std::nullopt},
      {"null", Kind::kOther, "", "", std::nullopt},
      {"[1]", Kind::kOther, "", "", std::nullopt},
      {"fixture: working", Kind::kOther, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Incoming in = decodeIncoming(c.line);
    EXPECT_EQ(in.kind, c.kind);
    EXPECT_EQ(in.method, c.method);
    EXPECT_EQ(in.id, c.id);
    // Checked for each kind: requests, notifications and unusable lines must leave the answer's
    // message empty, so that an id such as 2 on a request is not mistaken for an answer's.
    EXPECT_EQ(in.message.id, c.answerId);
  }
  const Incoming answer = decodeIncoming(R"({"id":3,"error":{"code":-1,"message":"no"}})");
  ASSERT_TRUE(answer.message.error.has_value());
  EXPECT_EQ(answer.message.error->message, "no");
  // Result and Error in capitals are ignored as unknown keys, so what remains is an answer with an
  // id but neither a result nor an error.
  const Incoming shouting = decodeIncoming(R"({"jsonrpc":"2.0","id":3,"Result":{"x":1},"Error":{"code":-1}})");
  EXPECT_EQ(shouting.kind, Kind::kAnswer);
  EXPECT_EQ(shouting.message.result, "");
  EXPECT_FALSE(shouting.message.error.has_value());

  EXPECT_EQ(encodeReply("2", "{}", std::nullopt), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // The id is in the form decodeIncoming produced for the "a <b>" row above, and must be sent back
  // without a second round of escaping.
  EXPECT_EQ(encodeReply(R"("a \u003cb\u003e")", "{}", std::nullopt),
            R"({"jsonrpc":"2.0","id":"a \u003cb\u003e","result":{}})");
  // The result argument is empty because it is not used when an error is given.
  EXPECT_EQ(encodeReply("1.50", "", RPCError{-32601, "Method not found", ""}),
            R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32601,"message":"Method not found"}})");
}

// Spacing tells the two treatments apart: params and result keep theirs exactly as sent, while the
// error data is compacted and has its < escaped. The outer blanks show that the scan finds members
// despite leading and trailing space. The data must then survive the conversion to an error value.
TEST(ProtocolTest, KeepsRawMembersAndErrorDetail) {
  auto m = decodeMessage(
      R"( {"jsonrpc":"2.0","id":3,"method":"x","params":[1, 2],"result":{"b": 1, "a": [true]},)"
      R"("error":{"code":-32601,"message":"Method not found","data":{"z": 1, "a": "<"}}} )");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->method, "x");
  EXPECT_EQ(m->params, "[1, 2]");
  EXPECT_EQ(m->result, R"({"b": 1, "a": [true]})");
  ASSERT_TRUE(m->error.has_value());
  EXPECT_EQ(m->error->code, -32601);
  EXPECT_EQ(m->error->data, R"({"z":1,"a":"\u003c"})");
  const base::Error err = m->error->toError();
  EXPECT_EQ(err.message(), "Method not found");
  ASSERT_NE(err.rpc(), nullptr);
  EXPECT_EQ(err.rpc()->code, -32601);
  EXPECT_EQ(err.rpc()->data, R"({"z":1,"a":"\u003c"})");

  // A null result stays as the text null, so an answer holding one can be told from an answer
  // without a result. A null error is the same as no error, which keeps such an answer a success.
  auto nulls = decodeMessage(R"({"id":1,"result":null,"error":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->result, "null");
  EXPECT_FALSE(nulls->error.has_value());
  auto noData = decodeMessage(R"({"id":1,"error":{"code":1,"message":"m","data":null}})");
  ASSERT_TRUE(noData.has_value());
  EXPECT_EQ(noData->error->data, "");

  // The wording names both the field and the expected type.
  auto badError = decodeMessage(R"({"id":1,"error":"boom"})");
  ASSERT_FALSE(badError.has_value());
  EXPECT_EQ(badError.error().message(), "json: cannot decode string into field error of type object");
}

// The four elements cover a full descriptor, a misspelt key, a null element and a null schema.
// "Name" does not fill the name but survives in the raw text; the null element becomes an entirely
// empty descriptor, so the list still has four; and the null schema is kept as null rather than as
// empty text.
TEST(ProtocolTest, DecodesToolListsWithTheirSchemasAsSent) {
  auto r = decodeListToolsResult(R"({"tools":[
      {"name":"echo","description":"Says it back.","inputSchema":{"type":"object", "properties":{"b":{},"a":{}}}},
      {"Name":"bare"},
      null,
      {"name":"nullschema","inputSchema":null}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::vector<ToolDescriptor> want = {
      {"echo", "Says it back.", R"({"type":"object","properties":{"b":{},"a":{}}})",
       R"({"name":"echo","description":"Says it back.","inputSchema":{"type":"object","properties":{"b":{},"a":{}}}})"},
      {"", "", "", R"({"Name":"bare"})"},
      {"", "", "", ""},
      {"nullschema", "", "null", R"({"name":"nullschema","inputSchema":null})"},
  };
  EXPECT_EQ(r->tools, want);

  // A missing list, a null result and a null list all count as no tools rather than as errors.
  for (std::string empty : {"{}", "null", R"({"tools":null})"}) {
    SCOPED_TRACE(empty);
    auto e = decodeListToolsResult(empty);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->tools.empty());
  }
  // Errors name the innermost field that failed: tools for a bad list or element, name inside a
  // descriptor. An array in place of the whole result has no field to name, so the record's name
  // is used.
  struct Bad {
    std::string raw, want;
  } bad[] = {
      {R"({"tools":{}})", "json: cannot decode object into field tools of type list of tool descriptors"},
      {R"({"tools":["x"]})", "json: cannot decode string into field tools of type list of tool descriptors"},
      {R"({"tools":[{"name":5}]})", "json: cannot decode number into field name of type string"},
      {R"([])", "json: cannot decode array into ListToolsResult"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.raw);
    auto e = decodeListToolsResult(b.raw);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), b.want);
  }

  // Both descriptors go into one writer, so the expected text is two objects back to back. The
  // schema is written from its parsed value, and its keys come out sorted: a before b, properties
  // before type. This differs from the raw text above, which keeps the module's order.
  base::JsonWriter w;
  writeToolDescriptor(w, want[0]);
  writeToolDescriptor(w, want[1]);
  EXPECT_EQ(w.str(), R"({"name":"echo","description":"Says it back.","inputSchema":{"properties":{"a":{},"b":{}},)"
                     R"("type":"object"}}{"name":"","description":"","inputSchema":null,"Name":"bare"})");
}

// The sample puts annotations ahead of the name and adds a key unknown to the protocol, to show
// that members are carried over without a list of known names. Nested values are rewritten on the
// way: destructiveHint moves ahead of readOnlyHint, and 2.50 becomes 2.5.
TEST(ProtocolTest, ToolDescriptorsKeepEveryMemberTheModuleSent) {
  auto r = decodeListToolsResult(
      R"({"tools":[{"annotations":{"readOnlyHint":true,"destructiveHint":false},"name":"look","title":"Look <here>",)"
      R"("inputSchema":{"type":"object"},"outputSchema":{"type":"object"},"x-extra":[1,2.50]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->tools.size(), 1u);
  base::JsonWriter w;
  writeToolDescriptor(w, r->tools[0]);
  // The specified members first, then the others in the module's order
  // (written as the program writes every JSON value).
  EXPECT_EQ(w.str(), R"({"name":"look","description":"","inputSchema":{"type":"object"},)"
                     R"("annotations":{"destructiveHint":false,"readOnlyHint":true},"title":"Look \u003chere\u003e",)"
                     R"("outputSchema":{"type":"object"},"x-extra":[1,2.5]})");
}

TEST(ProtocolTest, DecodesToolResultsAndHandshakeAnswers) {
  auto r = decodeCallToolResult(
      R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AAA=","mimeType":"image/png"}],"isError":true})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Fields a content item lacks stay empty, so a text item and an image item fit the same record.
  const std::vector<ToolContent> want = {{"text", "one", "", ""}, {"image", "", "AAA=", "image/png"}};
  EXPECT_EQ(r->content, want);
  EXPECT_TRUE(r->isError);
  // Members spelt otherwise than the protocol's are not its members.
  auto shouting = decodeCallToolResult(R"({"Content":[{"type":"text","text":"x"}],"content":[{"Type":"text",)"
                                       R"("Text":"y","text":"z"}],"IsError":true})");
  ASSERT_TRUE(shouting.has_value()) << shouting.error().message();
  // Two spellings compete here: the list under "Content" is ignored, and within the real list
  // "Type" and "Text" are ignored too, leaving just the lower-case text z.
  EXPECT_EQ(shouting->content, (std::vector<ToolContent>{{"", "z", "", ""}}));
  EXPECT_FALSE(shouting->isError);
  // A flag of the wrong type is an error rather than false, so a failed call cannot pass for a
  // successful one through a malformed flag.
  auto badFlag = decodeCallToolResult(R"({"isError":"yes"})");
  ASSERT_FALSE(badFlag.has_value());
  EXPECT_EQ(badFlag.error().message(), "json: cannot decode string into field isError of type bool");

  auto init = decodeInitializeResult(
      R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"m","version":"2"}})");
  ASSERT_TRUE(init.has_value());
  // The decoder reports the module's revision as it stands, though it differs from the one the
  // client offers; whether it is acceptable is a separate question for acceptedProtocolVersion.
  EXPECT_EQ(init->protocolVersion, "2024-11-05");
  ASSERT_TRUE(init->capabilities.tools.has_value());
  EXPECT_TRUE(init->capabilities.tools->listChanged);
  EXPECT_EQ(init->serverInfo, (ImplementationID{"m", "2"}));
  auto badInfo = decodeInitializeResult(R"({"serverInfo":"m"})");
  ASSERT_FALSE(badInfo.has_value());
  EXPECT_EQ(badInfo.error().message(), "json: cannot decode string into field serverInfo of type object");
}

}  // namespace
}  // namespace plr::mcp
