/*
 * Writes, parses and scans JSON. JsonWriter emits text piece by piece, with a stack of flags
 * placing commas and line breaks, and the encode functions feed it whole values. parseJson builds
 * a value, retrying once with lone surrogates replaced, and then cleans invalid UTF-8 out of it.
 * The skip functions and jsonMemberText work on the raw text without building a value, and the
 * read functions decode fields of a parsed object into typed variables.
 */
#include "base/json.h"
#include "base/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>

#include "base/strings.h"

namespace plr::base {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  size_t plainStart = 0;
  auto flush = [&](size_t end) {
    out.append(s.data() + plainStart, end - plainStart);
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      plainStart = i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    // Size 1 marks an invalid byte, which is written as an escaped U+FFFD; a genuine U+FFFD is
    // three bytes long and stays in the plain run.
    if (d.rune == kRuneError && d.size == 1) {
      flush(i);
      out += "\\ufffd";
      i += 1;
      plainStart = i;
      continue;
    }
    // JavaScript before ES2019 took these two characters for line ends inside string literals,
    // though JSON allows them raw.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(d.size);
      plainStart = i;
      continue;
    }
    i += static_cast<size_t>(d.size);
  }
  flush(i);
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // Not representable in JSON; callers never store these.
    out += "null";
    return;
  }
  char buf[64];
  const double abs = std::fabs(v);
  // Plain notation from 1e-6 up to but not including 1e21: 1e20 is written out with its 21 digits,
  // 1e21 as 1e+21. Zero is excluded by hand, since it is below 1e-6 as well.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision, to_chars gives the shortest text that reads back as the same double. In
  // the ranges chosen here that fits the buffer, so the error code is not looked at.
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // e-07 becomes e-7, as Go writes it.
    const size_t n = text.size();
    // Only negative exponents can have a leading zero here, as positive ones start at 21. For
    // 1e-07, n is 5: the first three characters are copied, then the 7.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

void JsonWriter::newline() {
  if (style_ != Style::kIndented) return;
  out_.push_back('\n');
  // Two spaces for each container still open, so the stack must be pushed or popped before this is
  // called.
  out_.append(hasElement_.size() * 2, ' ');
}

// Runs before each key and value. A value that follows its key only clears afterKey_, because the
// comma and the line break were placed before the key. In {"a":1,"b":2} the flag is false at a, so
// no comma comes; at b it is true and the comma is written.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElement_.empty()) return;
  if (hasElement_.back()) out_.push_back(',');
  hasElement_.back() = true;
  newline();
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  hasElement_.push_back(false);
}

void JsonWriter::endObject() {
  // Needs an open container, since back() on an empty stack is undefined. The flag is popped
  // before the line break so that the brace lands at the outer indentation; an empty object stays
  // {} even when indented.
  const bool had = hasElement_.back();
  hasElement_.pop_back();
  if (had) newline();
  out_.push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  hasElement_.push_back(false);
}

void JsonWriter::endArray() {
  const bool had = hasElement_.back();
  hasElement_.pop_back();
  if (had) newline();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_.push_back(':');
  if (style_ == Style::kIndented) out_.push_back(' ');
  // Tells the next beforeValue to add nothing, so a key has to be followed by exactly one value.
  afterKey_ = true;
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
}

void JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::uinteger(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::number(double v) {
  beforeValue();
  appendJsonNumber(out_, v);
}

void JsonWriter::raw(std::string_view json) {
  beforeValue();
  // Inserted as it stands: the caller answers for its being one complete JSON value, and it is not
  // indented to match its surroundings.
  out_ += json;
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: null(); return;
    case json::kind::bool_: boolean(v.get_bool()); return;
    case json::kind::int64: integer(v.get_int64()); return;
    case json::kind::uint64: uinteger(v.get_uint64()); return;
    case json::kind::double_: number(v.get_double()); return;
    case json::kind::string: string(v.get_string()); return;
    case json::kind::array:
      beginArray();
      for (const json::value& e : v.get_array()) value(e);
      endArray();
      return;
    case json::kind::object: {
      const json::object& obj = v.get_object();
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // Sorted by key, so equal objects give the same text whatever order their members were
      // inserted in. Pointers are sorted, which leaves the object itself untouched.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      beginObject();
      for (const auto* kv : members) {
        key(kv->key());
        value(kv->value());
      }
      endObject();
      return;
    }
  }
}

void JsonWriter::stringList(const std::optional<std::vector<std::string>>& list) {
  // An absent list is written as null and an empty one as [], so the two stay distinct.
  if (!list) {
    null();
    return;
  }
  beginArray();
  for (const std::string& s : *list) string(s);
  endArray();
}

std::string encodeCompact(const json::value& v) {
  JsonWriter w(JsonWriter::Style::kCompact);
  w.value(v);
  return w.take();
}

std::string encodeIndented(const json::value& v) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.value(v);
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

namespace {

bool hasHighBytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    // Invalid only when the size is 1 too; U+FFFD that is really in the text passes.
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    if (d.rune == kRuneError && d.size == 1) {
      // One replacement for each invalid byte, so two bad bytes in a row give two U+FFFD.
      appendUtf8(out, kRuneError);
    } else {
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

// Invalid UTF-8 read from a file becomes U+FFFD, so the program never
// carries bytes it could not write back unchanged.
void sanitize(json::value& v) {
  switch (v.kind()) {
    case json::kind::string: {
      json::string& s = v.get_string();
      if (!validUtf8(s)) s = replaceInvalid(s);
      return;
    }
    case json::kind::array:
      for (json::value& e : v.get_array()) sanitize(e);
      return;
    case json::kind::object: {
      json::object& obj = v.get_object();
      // Keys cannot be changed in place, so one bad key means rebuilding the object, after the
      // values have been cleaned.
      bool badKey = false;
      for (auto& kv : obj) {
        if (!validUtf8(kv.key())) badKey = true;
        sanitize(kv.value());
      }
      if (badKey) {
        json::object fixed;
        // Two different bad keys may become the same text, \xff and \xfe for instance; the later
        // value then replaces the earlier one.
        for (auto& kv : obj) fixed[replaceInvalid(kv.key())] = std::move(kv.value());
        v = std::move(fixed);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipJsonSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

// i is at the opening quote; the index after the closing one.
size_t skipJsonString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // Steps over the escaped character, so \" does not end the string. With a backslash at the
    // very end i runs past the size, which is why the function returns s.size() and not i.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Finds the index after the value at i without validating it. The two bracket kinds share one
// depth count, and strings are skipped whole so that brackets inside them do not count: in
// {"a":"}"} the first } is passed over and the second brings depth to 0. Numbers and words run up
// to a space, comma or closing bracket.
size_t skipJsonValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipJsonString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipJsonString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

namespace {

// The code unit of the escape \uXXXX that starts at i, or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// The text with every escaped surrogate that has no partner replaced by
// \ufffd, which the parser takes; nullopt when there is none.
std::optional<std::string> withoutLoneSurrogates(std::string_view s) {
  std::string out;
  bool changed = false;
  bool inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      inString = !inString;
      continue;
    }
    if (!inString || s[i] != '\\') continue;
    const int unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character
      continue;
    }
    if (unit <= 0xDBFF) {
      const int next = escapedUnit(s, i + 6);
      // A high surrogate counts as paired only when a low one follows directly. Otherwise just the
      // first is replaced, and the escape after it is examined afresh.
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    out.append(s.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    // The loop's own increment makes the sixth step past the escape.
    i += 5;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace

Result<json::value> parseJson(std::string_view text) {
  json::parse_options opts;
  // Lets bad bytes through the parser so that sanitize can replace them; without it, one such byte
  // would fail the whole text.
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opts);
  if (ec) {
    // The parser refuses escaped surrogates without their partner; they are
    // rare, so the text is looked at again only after a failure.
    if (auto mended = withoutLoneSurrogates(text)) {
      boost::system::error_code again;
      v = json::parse(*mended, again, {}, opts);
      // The error is cleared only when the second parse succeeds, so otherwise the message
      // describes the original text.
      if (!again) ec = again;
    }
  }
  if (ec) {
    if (trimSpace(text).empty()) return fail("invalid JSON: unexpected end of input");
    return fail("invalid JSON: " + ec.message());
  }
  // Invalid UTF-8 needs a byte of 0x80 or above, so pure ASCII text skips the walk over the value.
  if (hasHighBytes(text)) sanitize(v);
  return v;
}

// Returns a view into text, which must outlive the result. Only the outermost object's members are
// looked at, and the last match wins: key a in {"a":1,"a":[2]} gives [2]. The colon is stepped
// over without being checked, so the text has to be well-formed JSON.
std::optional<std::string_view> jsonMemberText(std::string_view text, std::string_view key) {
  size_t i = skipJsonSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipJsonSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    const size_t keyEnd = skipJsonString(text, i);
    const std::string_view literal = text.substr(i, keyEnd - i);
    bool match = literal.size() >= 2 && literal.substr(1, literal.size() - 2) == key;
    if (!match && literal.find('\\') != std::string_view::npos) {
      auto decoded = parseJson(literal);
      match = decoded && decoded->is_string() && decoded->get_string() == key;
    }
    i = skipJsonSpace(text, keyEnd);
    i = skipJsonSpace(text, i + 1);  // past the colon
    const size_t valueEnd = skipJsonValue(text, i);
    if (match) found = text.substr(i, valueEnd - i);
    i = skipJsonSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipJsonSpace(text, i + 1);
  }
  return found;
}

// An exact name beats one that differs in case, wherever it stands: for name, {"name":2,"Name":1}
// gives 2. Without an exact match the last case-insensitive one is taken. The pointer refers into
// obj and lasts only as long as that member.
const json::value* findField(const json::object& obj, std::string_view name) {
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : obj) {
    if (kv.key() == name) {
      exact = &kv.value();
    } else if (equalFoldAscii(kv.key(), name)) {
      folded = &kv.value();
    }
  }
  return exact != nullptr ? exact : folded;
}

std::string_view jsonKindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error typeError(std::string_view field, const json::value& got, std::string_view want) {
  return Error(fmt::format("json: cannot decode {} into field {} of type {}", jsonKindName(got), field, want));
}

Status readString(const json::object& obj, std::string_view name, std::string& out) {
  const json::value* v = findField(obj, name);
  // A missing or null field is a success that leaves out untouched, so a default set by the caller
  // survives. The other readers that fill an out parameter do the same.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(name, *v, "string"));
  out = std::string(v->get_string());
  return {};
}

Status readInt(const json::object& obj, std::string_view name, int64_t& out) {
  const json::value* v = findField(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  // The parser picks uint64 only for integers above the int64 range, such as 9223372036854775808,
  // so this is an overflow and not a wrong type.
  if (v->is_uint64()) return fail(Error(fmt::format("json: number {} overflows field {}", v->get_uint64(), name)));
  // Numbers written with a fraction or exponent are parsed as doubles and refused here, even whole
  // ones such as 1.0.
  return fail(typeError(name, *v, "integer"));
}

Status readDouble(const json::object& obj, std::string_view name, double& out) {
  const json::value* v = findField(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return fail(typeError(name, *v, "number"));
  // Integers are accepted too, but beyond 2^53 they may be rounded.
  out = v->to_number<double>();
  return {};
}

Status readBool(const json::object& obj, std::string_view name, bool& out) {
  const json::value* v = findField(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return fail(typeError(name, *v, "bool"));
  out = v->get_bool();
  return {};
}

Status readStringList(const json::object& obj, std::string_view name,
                      std::optional<std::vector<std::string>>& out) {
  const json::value* v = findField(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail(typeError(name, *v, "list of strings"));
  // Collected apart, so a bad element leaves out as it was. A null element becomes an empty
  // string, and an empty array gives an engaged, empty list.
  std::vector<std::string> list;
  for (const json::value& e : v->get_array()) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return fail(typeError(name, e, "string"));
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return {};
}

Result<const json::object*> readObject(const json::object& obj, std::string_view name) {
  const json::value* v = findField(obj, name);
  // A null pointer inside a successful result means the field is absent or null, so callers test
  // both the result and the pointer. A non-null pointer is borrowed from obj.
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return fail(typeError(name, *v, "object"));
  return &v->get_object();
}

}  // namespace plr::base
