/*
 * Turns the JSON parameters of a question into a Question, checks what a person typed against one
 * of its fields, and builds the JSON answer. decodeQuestion reads the outer object and passes form
 * properties to decodeField, or checks the address with urlHost when the mode is "url". The
 * resulting QuestionField carries the type, limits, choices and default that fieldValue later
 * applies to typed text. encodeAnswer needs the same Question again, to fill in defaults. Nothing
 * is kept between calls, and failures come back as a Result holding the message.
 */
#include "mcp/elicitation.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"

namespace plr::mcp {

using base::fail;
using base::Result;
namespace json = boost::json;

namespace {

// A member set to null counts as missing, so "default": null means no default. The pointer refers
// into obj and is good only while obj is alive and unchanged.
const json::value* member(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Gives an empty string both for a missing member and for one of another type, so a title of 5
// falls back to the field's name just as no title does.
std::string stringMember(const json::object& obj, std::string_view name) {
  const json::value* v = member(obj, name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Integers and fractions are both read as double. A number written inside a string gives nothing,
// and the limit it stood for is then not applied.
std::optional<double> numberMember(const json::object& obj, std::string_view name) {
  const json::value* v = member(obj, name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// Names that people give to fields holding secrets, compared without case
// and without the separators between words.
bool secretName(std::string_view name) {
  // "API_Key" and "api-key" both fold to "apikey", so the word list needs one spelling only.
  std::string folded;
  for (char c : base::toLowerAscii(name)) {
    if (c != '_' && c != '-' && c != ' ' && c != '.') folded += c;
  }
  // These short words must be the whole name: as a part they would also be found in "shipping".
  if (folded == "pin" || folded == "otp") return true;
  // The longer words match anywhere in the name: "access_token_2" folds to "accesstoken2" and
  // counts as secret, and so does "max_tokens".
  for (std::string_view word : {"password", "passwd", "passphrase", "secret", "token", "apikey", "privatekey",
                                "credential"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

Result<QuestionField> decodeField(std::string_view name, const json::value& schema, bool required) {
  if (!schema.is_object()) return base::failf("field {}: its schema is not an object", name);
  const json::object& s = schema.get_object();
  QuestionField f;
  f.name = std::string(name);
  f.title = stringMember(s, "title");
  if (f.title.empty()) f.title = f.name;
  f.description = stringMember(s, "description");
  f.required = required;
  const std::string type = stringMember(s, "type");
  const std::string format = stringMember(s, "format");
  f.secret = format == "password" || secretName(name);
  // enum and oneOf make a choice only when the type is "string". enum is looked at first and wins
  // if a schema has both.
  if (const json::value* choices = member(s, "enum"); choices != nullptr && type == "string") {
    f.type = QuestionField::Type::kChoice;
    if (!choices->is_array()) return base::failf("field {}: enum is not a list", name);
    const json::value* names = member(s, "enumNames");
    for (size_t i = 0; i < choices->get_array().size(); ++i) {
      const json::value& c = choices->get_array()[i];
      if (!c.is_string()) return base::failf("field {}: a choice is not a string", name);
      f.choices.emplace_back(c.get_string());
      // choiceTitles must stay as long as choices, since fieldValue reads both with one index. A
      // missing, short or partly non-string enumNames therefore falls back to the value: with
      // values "a", "b" and names "A", the titles are "A", "b".
      const bool titled = names != nullptr && names->is_array() && i < names->get_array().size() &&
                          names->get_array()[i].is_string();
      f.choiceTitles.emplace_back(titled ? std::string(names->get_array()[i].get_string()) : f.choices.back());
    }
  } else if (const json::value* oneOf = member(s, "oneOf"); oneOf != nullptr && type == "string") {
    f.type = QuestionField::Type::kChoice;
    if (!oneOf->is_array()) return base::failf("field {}: oneOf is not a list", name);
    for (const json::value& c : oneOf->get_array()) {
      // An entry that is not an object is treated like one without a const, so both fail with the
      // same message.
      const json::value* value = c.is_object() ? member(c.get_object(), "const") : nullptr;
      if (value == nullptr || !value->is_string()) return base::failf("field {}: a choice has no string const", name);
      f.choices.emplace_back(value->get_string());
      const std::string title = stringMember(c.get_object(), "title");
      f.choiceTitles.push_back(title.empty() ? f.choices.back() : title);
    }
  } else if (type == "string") {
    f.type = QuestionField::Type::kString;
  } else if (type == "number") {
    f.type = QuestionField::Type::kNumber;
  } else if (type == "integer") {
    f.type = QuestionField::Type::kInteger;
  } else if (type == "boolean") {
    f.type = QuestionField::Type::kBoolean;
  } else {
    return base::failf("field {}: type {} cannot be asked", name, type.empty() ? "(none)" : type);
  }
  // An empty list is refused here because no typed text could ever match it.
  if (f.type == QuestionField::Type::kChoice && f.choices.empty()) return base::failf("field {}: no choices", name);
  // The limits are read whatever the type is. fieldValue applies minimum and maximum to the number
  // types and the two lengths to strings.
  f.minimum = numberMember(s, "minimum");
  f.maximum = numberMember(s, "maximum");
  if (auto n = numberMember(s, "minLength")) f.minLength = static_cast<int64_t>(*n);
  if (auto n = numberMember(s, "maxLength")) f.maxLength = static_cast<int64_t>(*n);
  if (const json::value* d = member(s, "default")) f.defaultValue = *d;
  return f;
}

std::string formatNumber(double v) {
  std::string out;
  base::appendJsonNumber(out, v);
  return out;
}

// The whole text as a number, or nothing.
std::optional<double> parseNumber(std::string_view text) {
  double v = 0;
  // from_chars stops at the first character that does not fit, so "12kg" yields 12 with end at the
  // "k"; comparing end with the end of the text rejects it. It also reads "inf" and "nan", which
  // JSON cannot express, hence the isfinite test.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9, is
// one character against a length limit and not two.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<Question> decodeQuestion(std::string_view params) {
  // Empty params are read as null, so they end in "the question is not an object" and not in a
  // parser error.
  auto parsed = base::parseJson(params.empty() ? std::string_view("null") : params);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("the question is not an object");
  const json::object& p = parsed->get_object();
  Question q;
  q.message = stringMember(p, "message");
  const std::string mode = stringMember(p, "mode");
  if (mode == "url") {
    q.mode = Question::Mode::kURL;
    q.url = stringMember(p, "url");
    q.elicitationId = stringMember(p, "elicitationId");
    if (urlHost(q.url).empty()) return fail("the address to visit is not an http or https URL with a host");
    return q;
  }
  // A question without a mode is a form.
  if (!mode.empty() && mode != "form") return base::failf("mode {} cannot be asked", mode);
  const json::value* schema = member(p, "requestedSchema");
  if (schema == nullptr || !schema->is_object()) return fail("the question has no requestedSchema");
  std::vector<std::string> required;
  // The required names are gathered first because each field is told at decoding whether it is
  // required. A name that matches no property has no effect.
  if (const json::value* r = member(schema->get_object(), "required"); r != nullptr && r->is_array()) {
    for (const json::value& name : r->get_array()) {
      if (name.is_string()) required.emplace_back(name.get_string());
    }
  }
  // A schema without properties is accepted and gives a form with no fields.
  if (const json::value* props = member(schema->get_object(), "properties")) {
    if (!props->is_object()) return fail("the question's properties are not an object");
    for (const auto& kv : props->get_object()) {
      const bool isRequired = std::find(required.begin(), required.end(), kv.key()) != required.end();
      auto field = decodeField(kv.key(), kv.value(), isRequired);
      // One field that cannot be asked refuses the whole question; no partial form is returned.
      if (!field) return fail(field.error());
      q.fields.push_back(std::move(*field));
    }
  }
  return q;
}

std::string urlHost(std::string_view url) {
  const std::string lower = base::toLowerAscii(url.substr(0, 8));
  size_t start = 0;
  if (lower.starts_with("https://")) {
    start = 8;
  } else if (lower.starts_with("http://")) {
    start = 7;
  } else {
    return "";
  }
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // What comes before the last "@" is user information, which an address
  // may use to pass for another host.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 host contains colons itself, so it has to be taken out before the cut at the port
  // below. The brackets stay in the result, as in "[::1]".
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(0, close + 1));
  }
  rest = rest.substr(0, rest.find(':'));
  // Without the cast, bytes above 127 would be negative where char is signed and be rejected along
  // with blanks and control characters.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return "";
  }
  return std::string(rest);
}

Result<std::optional<json::value>> fieldValue(const QuestionField& field, std::string_view text) {
  // The trimmed text decides whether the answer is blank and is what the types other than string
  // are read from.
  const std::string_view t = base::trimSpace(text);
  if (t.empty()) {
    // The default is tried before the required test, so a required field that has a default
    // accepts blank text.
    if (field.defaultValue) return std::optional<json::value>(*field.defaultValue);
    if (field.required) return fail("an answer is required");
    return std::optional<json::value>();
  }
  switch (field.type) {
    case QuestionField::Type::kString: {
      // A string is taken as typed; only its length is checked.
      const auto n = static_cast<int64_t>(codePoints(text));
      if (field.minLength && n < *field.minLength) return base::failf("must be at least {} characters", *field.minLength);
      if (field.maxLength && n > *field.maxLength) return base::failf("must be at most {} characters", *field.maxLength);
      return std::optional<json::value>(json::value(json::string(text)));
    }
    case QuestionField::Type::kNumber:
    case QuestionField::Type::kInteger: {
      const bool integer = field.type == QuestionField::Type::kInteger;
      const std::optional<double> v = parseNumber(t);
      // The test is on the value, not the spelling: "36.0" and "1e2" pass as whole numbers, "3.5"
      // does not.
      if (!v || (integer && std::trunc(*v) != *v)) return fail(integer ? "a whole number is needed" : "a number is needed");
      if (field.minimum && *v < *field.minimum) return base::failf("must be at least {}", formatNumber(*field.minimum));
      if (field.maximum && *v > *field.maximum) return base::failf("must be at most {}", formatNumber(*field.maximum));
      // A double holds whole numbers exactly up to 2^53, about 9.007e15, so below this bound the
      // cast loses nothing and cannot overflow. Larger values stay doubles.
      if (integer && std::fabs(*v) < 9.0e15) return std::optional<json::value>(json::value(static_cast<int64_t>(*v)));
      return std::optional<json::value>(json::value(*v));
    }
    case QuestionField::Type::kBoolean: {
      const std::string lower = base::toLowerAscii(t);
      if (lower == "y" || lower == "yes" || lower == "true") return std::optional<json::value>(json::value(true));
      if (lower == "n" || lower == "no" || lower == "false") return std::optional<json::value>(json::value(false));
      return fail("answer yes or no");
    }
    case QuestionField::Type::kChoice: {
      // A choice by its value, its title or its number in the list.
      for (size_t i = 0; i < field.choices.size(); ++i) {
        if (t == field.choices[i] || t == field.choiceTitles[i] || t == std::to_string(i + 1)) {
          return std::optional<json::value>(json::value(json::string(field.choices[i])));
        }
      }
      // The message lists the values, not the titles, though either is accepted.
      return base::failf("choose one of {}", base::joinStrings(field.choices, ", "));
    }
  }
  // Reached only when type holds none of the enumerators.
  return fail("a value is needed");
}

std::string_view actionName(Answer::Action action) {
  switch (action) {
    case Answer::Action::kAccept:
      return "accept";
    case Answer::Action::kDecline:
      return "decline";
    case Answer::Action::kCancel:
      return "cancel";
  }
  // A value outside the enumerators is reported as a cancel, so it can never pass for consent.
  return "cancel";
}

std::string encodeAnswer(const Question& question, const Answer& answer) {
  json::object result{{"action", actionName(answer.action)}};
  if (answer.action == Answer::Action::kAccept && question.mode == Question::Mode::kForm) {
    // Works on a copy, since answer is const. Entries already present win over defaults, and a
    // field with neither is left out, even a required one.
    json::object content = answer.content;
    for (const QuestionField& f : question.fields) {
      if (!content.contains(f.name) && f.defaultValue) content[f.name] = *f.defaultValue;
    }
    result["content"] = std::move(content);
  }
  return base::encodeCompact(json::value(std::move(result)));
}

}  // namespace plr::mcp
