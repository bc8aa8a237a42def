// Questions a module asks the person through its client ("elicitation/create"):
// either a small flat form (fields of type string, number, integer, boolean
// or a choice among strings) or an address the person is asked to visit.
// This file reads a question, turns what a person typed into a field's
// value, and writes the answer; showing the question is the asker's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace plr::mcp {

struct QuestionField {
  enum class Type { kString, kNumber, kInteger, kBoolean, kChoice };
  std::string name;
  std::string title;  // the schema's title, else the name
  std::string description;
  Type type = Type::kString;
  // kChoice: the values to choose from and what to show for each (its
  // title, else the value itself).
  std::vector<std::string> choices;
  std::vector<std::string> choiceTitles;
  std::optional<boost::json::value> defaultValue;
  bool required = false;
  // The field's format ("password") or its name says it holds a secret: it
  // is typed without echo and its value is never recorded.
  bool secret = false;
  std::optional<double> minimum, maximum;
  std::optional<int64_t> minLength, maxLength;
};

struct Question {
  enum class Mode { kForm, kURL };
  Mode mode = Mode::kForm;
  std::string message;
  std::vector<QuestionField> fields;  // kForm, in the schema's order
  std::string url;                    // kURL: an http or https address
  std::string elicitationId;          // kURL
};

// The params of "elicitation/create". Fails, saying why, for what a person
// could not be asked faithfully: a mode other than "form" and "url", a
// field of another type (nested objects, lists), an address that is not
// http or https.
base::Result<Question> decodeQuestion(std::string_view params);

// The host of an http or https address, without user information or port
// ("https://a@example.com:8443/x" gives "example.com"); empty when url is
// not such an address.
std::string urlHost(std::string_view url);

// The value of a field from what a person typed (blanks around it
// ignored). Blank text gives the field's default, else nothing (the field
// is left out), unless the field is required. Fails with the words to show
// the person: "a number is needed", "must be at least 3", "choose one of
// a, b, c", "an answer is required".
base::Result<std::optional<boost::json::value>> fieldValue(const QuestionField& field, std::string_view text);

struct Answer {
  enum class Action { kAccept, kDecline, kCancel };
  Action action = Action::kCancel;
  boost::json::object content;  // kAccept with a form: the field values
};
// "accept", "decline" or "cancel".
std::string_view actionName(Answer::Action action);
// The result of "elicitation/create": {"action": ...} and, for an accepted
// form, "content" with every field that has a value, defaults applied to
// the fields left out.
std::string encodeAnswer(const Question& question, const Answer& answer);

}  // namespace plr::mcp
