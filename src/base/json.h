// The one JSON encoder of the program and the decoding helpers.
//
// Two forms: compact (event lines, wire messages, request bodies) and
// indented by two spaces with "key": value (documents, bridge answers).
// Records write their fields in declared order through JsonWriter; a
// boost::json::value written with value() is a map, and maps are written
// with their keys in ascending byte order at every level. Strings escape
// <, >, &, U+2028 and U+2029, and invalid UTF-8 becomes \ufffd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace plr::base {

namespace json = boost::json;

class JsonWriter {
 public:
  enum class Style { kCompact, kIndented };
  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The key of the next member; must be followed by exactly one value.
  void key(std::string_view k);

  void string(std::string_view s);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  // Any JSON value; objects are written with sorted keys.
  void value(const json::value& v);
  // A value given as compact JSON text, written byte for byte.
  void raw(std::string_view json);
  // A list of strings; an absent list is null, an empty one [].
  void stringList(const std::optional<std::vector<std::string>>& list);

  // Convenience for records: key and value in one call.
  void field(std::string_view k, std::string_view s) { key(k), string(s); }
  void field(std::string_view k, const char* s) { key(k), string(s); }
  void field(std::string_view k, int64_t v) { key(k), integer(v); }
  void field(std::string_view k, int v) { key(k), integer(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }
  void fieldIfNotEmpty(std::string_view k, std::string_view s) {
    if (!s.empty()) field(k, s);
  }

  // Room for n bytes of output, so a long document is not copied as it grows.
  void reserve(size_t n) { out_.reserve(n); }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  // The text written so far, handed over; the document goes on where it
  // stands (for a document sent in pieces).
  std::string drain() {
    std::string piece;
    piece.swap(out_);
    return piece;
  }

 private:
  void beforeValue();
  void newline();

  Style style_;
  std::string out_;
  // For each open container: whether it has an element yet.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal with the program's escapes.
void appendJsonString(std::string& out, std::string_view s);
// Go-compatible formatting of a float64 JSON number.
void appendJsonNumber(std::string& out, double v);

std::string encodeCompact(const json::value& v);
// Indented form with a final line feed.
std::string encodeIndented(const json::value& v);

// Parses exactly one JSON value (trailing white space allowed, nothing else).
// Invalid UTF-8 inside strings is accepted, as a lenient reader would; so is
// an escaped UTF-16 surrogate without its partner ("\ud800"), which the JSON
// grammar allows: in the value it stands as U+FFFD.
Result<json::value> parseJson(std::string_view text);

// The text of the member of a valid JSON object text whose key is exactly
// key (the last such member), as it stands in the text; nullopt when there is
// none or text is not an object.
std::optional<std::string_view> jsonMemberText(std::string_view text, std::string_view key);

// The member of obj for a record field: the last member whose key equals
// name, compared first exactly and otherwise without regard to ASCII case.
const json::value* findField(const json::object& obj, std::string_view name);

// Typed field readers for record decoding. A missing member or a null
// leaves out unchanged; a value of another type is an error naming the field.
Status readString(const json::object& obj, std::string_view name, std::string& out);
Status readInt(const json::object& obj, std::string_view name, int64_t& out);
Status readDouble(const json::object& obj, std::string_view name, double& out);
Status readBool(const json::object& obj, std::string_view name, bool& out);
Status readStringList(const json::object& obj, std::string_view name,
                      std::optional<std::vector<std::string>>& out);
// An object member; found is false when missing or null.
Result<const json::object*> readObject(const json::object& obj, std::string_view name);

// "object", "string", "number", "bool", "array", "null": for messages.
std::string_view jsonKindName(const json::value& v);
Error typeError(std::string_view field, const json::value& got, std::string_view want);

}  // namespace plr::base
