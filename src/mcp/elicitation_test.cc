/*
 * Runs the decoding, the host extraction, the reading of typed text and the encoding of answers on
 * literal JSON and strings, comparing exact values and exact error messages. Three of the tests
 * decode the same form, kForm, so a change to its fields, their order or their defaults shows up
 * in each of them. The others bring their own parameters. Most checks are rows of a table walked
 * in a loop, with SCOPED_TRACE naming the row that failed.
 */
#include "mcp/elicitation.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace plr::mcp {
namespace {

// A form with one field of each kind the person can be asked.
constexpr std::string_view kForm = R"({"message":"Who are you?","requestedSchema":{"type":"object","properties":{
  "name":{"type":"string","title":"Your name","minLength":2},
  "age":{"type":"integer","minimum":0,"maximum":150},
  "ratio":{"type":"number","default":0.5},
  "agree":{"type":"boolean","default":false},
  "color":{"type":"string","enum":["red","green"],"enumNames":["Red","Green"]},
  "size":{"type":"string","oneOf":[{"const":"s","title":"Small"},{"const":"l","title":"Large"}],"default":"s"},
  "api_key":{"type":"string"},
  "code":{"type":"string","format":"password"}},
  "required":["name","color"]}})";

// Covers the type chosen for each field, the title falling back to the name ("age"), and both ways
// to become secret: "api_key" through its name, "code" through its format.
TEST(ElicitationTest, ReadsAFormFieldByField) {
  auto q = decodeQuestion(kForm);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->mode, Question::Mode::kForm);
  EXPECT_EQ(q->message, "Who are you?");
  // This has to stop the test on a mismatch: the loop below indexes want by the position in fields
  // and would run past its eight rows if there were more.
  ASSERT_EQ(q->fields.size(), 8u);
  using T = QuestionField::Type;
  // The rows follow the order of the properties in kForm, because fields are compared by position.
  struct Want {
    std::string name, title;
    T type;
    bool required, secret;
  } want[] = {{"name", "Your name", T::kString, true, false}, {"age", "age", T::kInteger, false, false},
              {"ratio", "ratio", T::kNumber, false, false},   {"agree", "agree", T::kBoolean, false, false},
              {"color", "color", T::kChoice, true, false},    {"size", "size", T::kChoice, false, false},
              {"api_key", "api_key", T::kString, false, true}, {"code", "code", T::kString, false, true}};
  for (size_t i = 0; i < q->fields.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    const QuestionField& f = q->fields[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(f.title, want[i].title);
    EXPECT_EQ(f.type, want[i].type);
    EXPECT_EQ(f.required, want[i].required);
    EXPECT_EQ(f.secret, want[i].secret);
  }
  // Positions 4 and 5 are "color" and "size", whose titles come from enumNames and from the title
  // of each oneOf entry.
  EXPECT_EQ(q->fields[4].choiceTitles, (std::vector<std::string>{"Red", "Green"}));
  EXPECT_EQ(q->fields[5].choices, (std::vector<std::string>{"s", "l"}));
  EXPECT_EQ(q->fields[5].choiceTitles, (std::vector<std::string>{"Small", "Large"}));
}

// Each case fails at a different point, from the outermost object down to the type of a single
// field. The last part shows that a well-formed address in "url" mode is accepted.
TEST(ElicitationTest, RefusesWhatCannotBeAskedFaithfully) {
  struct Case {
    std::string params, error;
  } cases[] = {
      {R"({"message":"m","requestedSchema":{"type":"object","properties":{"tags":{"type":"array"}}}})",
       "field tags: type array cannot be asked"},
      {R"({"message":"m","requestedSchema":{"type":"object","properties":{"x":{}}}})", "field x: type (none) cannot be asked"},
      {R"({"message":"m"})", "the question has no requestedSchema"},
      {R"({"mode":"voice","message":"m"})", "mode voice cannot be asked"},
      {R"({"mode":"url","message":"m","url":"javascript:void0","elicitationId":"e"})",
       "the address to visit is not an http or https URL with a host"},
      {R"([1])", "the question is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto q = decodeQuestion(c.params);
    // Stops here if decoding succeeded, as there would be no error to read on the next line.
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.error);
  }
  auto url = decodeQuestion(R"({"mode":"url","message":"Sign in","url":"https://auth.example.com/x","elicitationId":"e1"})");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->mode, Question::Mode::kURL);
  EXPECT_EQ(url->elicitationId, "e1");
}

// The rows include a name before "@" that looks like the host, a bracketed IPv6 host behind user
// information and before a port, and three addresses that give no host.
TEST(ElicitationTest, TheHostOfAnAddressIsTheOneABrowserWouldVisit) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://example.com/path?q=1", "example.com"},
      {"HTTP://Example.com:8080", "Example.com"},
      {"https://trusted.com@evil.example/login", "evil.example"},
      {"https://a:b@[::1]:8443/x", "[::1]"},
      {"ftp://example.com", ""},
      {"https:///nohost", ""},
      {"https://bad host/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(urlHost(c.url), c.host);
  }
}

// Walks typed text through the field types. The name rows show that a string keeps its surrounding
// blanks while its length is still checked, and the color rows that value, title and position all
// lead to the value: "2" gives "green".
TEST(ElicitationTest, TypedTextBecomesTheFieldsValueOrSaysWhatIsWrong) {
  auto q = decodeQuestion(kForm);
  ASSERT_TRUE(q.has_value());
  // Returns a reference into q, so q must outlive its use. A misspelt field name in the table
  // throws and fails the test.
  auto field = [&](std::string_view name) -> const QuestionField& {
    for (const QuestionField& f : q->fields) {
      if (f.name == name) return f;
    }
    throw std::runtime_error("no field");
  };
  struct Case {
    std::string field, text;
    std::string value;  // compact JSON; "-" for no value
    std::string error;  // when it fails
  } cases[] = {
      {"name", "Ada", R"("Ada")", ""},
      {"name", "  Ada Lovelace ", R"("  Ada Lovelace ")", ""},
      {"name", "A", "", "must be at least 2 characters"},
      {"name", "", "", "an answer is required"},
      {"age", "36", "36", ""},
      {"age", "3.5", "", "a whole number is needed"},
      {"age", "-1", "", "must be at least 0"},
      {"age", "151", "", "must be at most 150"},
      {"age", "x", "", "a whole number is needed"},
      {"age", "", "-", ""},
      {"ratio", "0.25", "0.25", ""},
      {"ratio", "", "0.5", ""},
      {"agree", "yes", "true", ""},
      {"agree", "N", "false", ""},
      {"agree", "maybe", "", "answer yes or no"},
      {"agree", "", "false", ""},
      {"color", "green", R"("green")", ""},
      {"color", "Red", R"("red")", ""},
      {"color", "2", R"("green")", ""},
      {"color", "blue", "", "choose one of red, green"},
      {"size", "", R"("s")", ""},
      {"size", "Large", R"("l")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " <- \"" + c.text + "\"");
    auto v = fieldValue(field(c.field), c.text);
    // A row with an error text expects failure. The others expect success, where "-" stands for a
    // field left blank with no default, as for "age".
    if (!c.error.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // There are two layers: v itself says whether the text was accepted, and the optional inside
    // it whether there is a value to send.
    EXPECT_EQ(v->has_value() ? base::encodeCompact(**v) : "-", c.value);
  }
}

// The first answer leaves out "agree" and "size", which come back as false and "s". "ratio" keeps
// the given 1 over its default of 0.5, and "age", with neither value nor default, stays out.
TEST(ElicitationTest, AnAcceptedFormCarriesItsDefaultsAndOnlyAnAcceptedFormHasContent) {
  auto q = decodeQuestion(kForm);
  ASSERT_TRUE(q.has_value());
  Answer accept{Answer::Action::kAccept, {{"name", "Ada"}, {"color", "red"}, {"ratio", 1}}};
  // The keys are expected in alphabetical order, not in the order they were put in.
  EXPECT_EQ(encodeAnswer(*q, accept),
            R"({"action":"accept","content":{"agree":false,"color":"red","name":"Ada","ratio":1,"size":"s"}})");
  // The content given with a decline must not be sent.
  EXPECT_EQ(encodeAnswer(*q, Answer{Answer::Action::kDecline, {{"name", "x"}}}), R"({"action":"decline"})");
  // An Answer left as constructed is a cancel.
  EXPECT_EQ(encodeAnswer(*q, Answer{}), R"({"action":"cancel"})");
  auto url = decodeQuestion(R"({"mode":"url","message":"m","url":"https://x.example/","elicitationId":"e"})");
  ASSERT_TRUE(url.has_value());
  // Accepting a visit to an address has no field values to carry, so there is no "content" key,
  // not even an empty one.
  EXPECT_EQ(encodeAnswer(*url, Answer{Answer::Action::kAccept, {}}), R"({"action":"accept"})");
}

}  // namespace
}  // namespace plr::mcp
