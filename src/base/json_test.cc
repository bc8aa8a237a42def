/*
 * Pins the exact text that the JSON writer and encoders produce, and the values, errors and source
 * slices that the parser and field readers return. The table-driven tests label each case with
 * SCOPED_TRACE, so a failure names its input or expected text. Where a test looks inside a parse
 * result, it first asserts that there is one, because ASSERT leaves the test before an empty
 * result is dereferenced.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace plr::base {
namespace {

TEST(JsonTest, StringEscapes) {
  // The control-byte input carries an explicit length because its literal starts with a NUL, which
  // would otherwise end it at once. The cut-off sequence e9 83 must give two replacements, one for
  // each byte, while the complete e9 83 a8 passes through unescaped.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\b\f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xffutf8\xe9\x83", R"("bad\ufffdutf8\ufffd\ufffd")"},
      {"\xe9\x83\xa8\xe7\xbd\xb2", "\"\xe9\x83\xa8\xe7\xbd\xb2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, NumbersFollowGoFormatting) {
  // The values sit on both sides of the switch to exponent form: 1e20 is still written out in
  // digits and 1e21 is not; 0.000001 stays decimal and 1e-7 does not.
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"}, {3, "3"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {0.000001, "0.000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendJsonNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonTest, MapsAreSortedAndIndentedLikeDocuments) {
  auto v = parseJson(R"({"b":1,"a":{"z":[],"y":{}},"c":[1,"x",null,true]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(encodeCompact(*v), R"({"a":{"y":{},"z":[]},"b":1,"c":[1,"x",null,true]})");
  // Empty containers stay on one line. The final line feed comes from encodeIndented; a JsonWriter
  // alone writes none, as RecordsKeepDeclaredOrder shows.
  EXPECT_EQ(encodeIndented(*v),
            "{\n"
            "  \"a\": {\n"
            "    \"y\": {},\n"
            "    \"z\": []\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"c\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    null,\n"
            "    true\n"
            "  ]\n"
            "}\n");
}

TEST(JsonTest, RecordsKeepDeclaredOrder) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.beginObject();
  w.field("zeta", "1");
  // An empty value must drop its key too, and leave no stray comma before alpha.
  w.fieldIfNotEmpty("skipped", "");
  w.key("alpha");
  w.stringList(std::nullopt);
  w.key("list");
  w.stringList(std::vector<std::string>{});
  w.endObject();
  EXPECT_EQ(w.str(), "{\n  \"zeta\": \"1\",\n  \"alpha\": null,\n  \"list\": []\n}");
}

TEST(JsonTest, ParseAcceptsOneValueOnly) {
  EXPECT_TRUE(parseJson(" {\"a\":1} \n").has_value());
  // Blank input holds no value at all, and a second value or a stray letter after the first fails
  // just as a cut-off one does.
  for (const char* bad : {"", "   ", "{", "{} {}", "{\"a\":1}x", "nul"}) {
    SCOPED_TRACE(bad);
    auto v = parseJson(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().message().starts_with("invalid JSON: "));
  }
}

TEST(JsonTest, ParseReplacesInvalidUtf8) {
  auto v = parseJson("{\"m\":\"a\xff\"}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::string(v->as_object().at("m").as_string()), "a\xef\xbf\xbd");
}

TEST(JsonTest, ParseTakesEscapedSurrogatesWithoutTheirPartner) {
  // The grammar admits any \uXXXX; a surrogate that is not half of a pair
  // stands as U+FFFD in the value.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"(["\ud800"])", "\uFFFD"},
      {R"(["a\udc00x"])", "a\uFFFDx"},
      {R"(["\uD800\uD800"])", "\uFFFD\uFFFD"},
      {R"(["\ud800\u0041"])", "\uFFFDA"},
      {R"(["\udbff"])", "\uFFFD"},
      {R"(["\ud83d\ude00\ud800"])", "\U0001F600\uFFFD"},
      // An escaped backslash before "ud800" is no escape of a surrogate.
      {R"(["\\ud800\"\ud800"])", "\\ud800\"\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseJson(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(std::string(v->as_array().at(0).as_string()), c.want);
  }
  // Other faults keep their message.
  auto bad = parseJson(R"(["\ud800",])");
  // The lone surrogate is tolerated, but the trailing comma after it must still fail.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid JSON: syntax error");
}

TEST(JsonTest, MemberTextIsTheTextAsWritten) {
  // The key a occurs twice and the last one wins, with its inner spaces kept; the escaped key must
  // be decoded to match ab. Brackets inside a string must not close the containers, and c is
  // nested, so it is not found. 1e400 is too large for a double, so only its text can carry it.
  const std::string text = R"( { "a" : 1e400 , "b":{"c":[1,"]}"]},"a\u0062":"x","n":null,"a":[ 1.0 ] } )";
  struct Case {
    const char* key;
    std::optional<std::string_view> want;
  } cases[] = {
      {"a", "[ 1.0 ]"}, {"b", R"({"c":[1,"]}"]})"}, {"ab", R"("x")"}, {"n", "null"}, {"A", std::nullopt},
      {"c", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(jsonMemberText(text, c.key), c.want);
  }
  EXPECT_EQ(jsonMemberText("[1]", "a"), std::nullopt);
  EXPECT_EQ(jsonMemberText("{}", "a"), std::nullopt);
  JsonWriter w;
  w.beginObject();
  w.key("raw");
  // Raw text counts as the value of its key, so the next field must get its comma.
  w.raw(R"({"n":1e400})");
  w.field("next", 1);
  w.endObject();
  EXPECT_EQ(w.str(), R"({"raw":{"n":1e400},"next":1})");
}

TEST(JsonTest, FieldReadersMatchCaseInsensitivelyAndCheckTypes) {
  auto v = parseJson(R"({"Name":"x","COUNT":3,"flag":true,"roles":["a"],"bad":"7","nothing":null})");
  ASSERT_TRUE(v.has_value());
  const json::object& obj = v->as_object();
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> roles, absent;
  ASSERT_TRUE(readString(obj, "name", name).has_value());
  ASSERT_TRUE(readInt(obj, "count", count).has_value());
  ASSERT_TRUE(readBool(obj, "flag", flag).has_value());
  ASSERT_TRUE(readStringList(obj, "roles", roles).has_value());
  ASSERT_TRUE(readStringList(obj, "missing", absent).has_value());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(flag);
  EXPECT_EQ(roles, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(absent.has_value());

  int64_t bad = 0;
  auto st = readInt(obj, "bad", bad);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "json: cannot decode string into field bad of type integer");
  std::string untouched = "keep";
  ASSERT_TRUE(readString(obj, "nothing", untouched).has_value());
  EXPECT_EQ(untouched, "keep");
}

TEST(JsonTest, ExactKeyWinsOverFoldedOne) {
  // The folded key comes last here, so a search that simply took the last match would return the
  // wrong member.
  auto v = parseJson(R"({"id":"exact","ID":"folded"})");
  ASSERT_TRUE(v.has_value());
  std::string id;
  ASSERT_TRUE(readString(v->as_object(), "id", id).has_value());
  EXPECT_EQ(id, "exact");
}

}  // namespace
}  // namespace plr::base
