#include "mcpregistry/secrets.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/strings.h"
#include "base/unicode_case.h"

namespace plr::mcpregistry {

namespace {

constexpr std::string_view kSecretWords[] = {"password", "secret", "token", "apikey", "privatekey", "credential"};

size_t countRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<size_t>(base::decodeRune(s).size));
    ++n;
  }
  return n;
}

std::string maskLiteral(size_t characters) {
  std::string out;
  base::appendJsonString(out, secretMask(characters));
  return out;
}

// The mask of one secret value given as valid JSON text.
std::string maskValueText(std::string_view text) {
  auto value = base::parseJson(text);
  if (!value) return maskLiteral(countRunes(base::trimSpace(text)));
  if (value->is_string()) return maskLiteral(countRunes(value->get_string()));
  return maskLiteral(countRunes(base::encodeCompact(*value)));
}

struct Rules {
  bool all = false;                // every top-level argument
  bool keybox = false;             // every string but the top-level name
  std::vector<std::string> names;  // top-level arguments, lower-cased
};

// Copies JSON text from a validated document, masking as the rules say.
class Walker {
 public:
  Walker(const Rules& rules, std::string_view text) : rules_(rules), s_(text) {}

  std::string run() {
    space();
    if (rules_.all && s_[i_] != '{' && !s_.substr(i_).starts_with("null")) {
      const size_t end = base::skipJsonValue(s_, i_);
      out_.append(maskValueText(s_.substr(i_, end - i_)));
      i_ = end;
    } else {
      value(/*top=*/true, rules_.keybox);
    }
    out_.append(s_.substr(i_));
    return std::move(out_);
  }

 private:
  void space() {
    const size_t end = base::skipJsonSpace(s_, i_);
    out_.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  // i_ is at a value; top says it is the arguments themselves, and strings
  // that every string in it is a secret.
  void value(bool top, bool strings) {
    const char c = s_[i_];
    if (c == '{') {
      members(top, strings);
    } else if (c == '[') {
      out_.push_back('[');
      ++i_;
      while (true) {
        space();
        if (s_[i_] == ']') break;
        value(false, strings);
        space();
        if (s_[i_] == ',') {
          out_.push_back(',');
          ++i_;
        }
      }
      out_.push_back(']');
      ++i_;
    } else {
      const size_t end = base::skipJsonValue(s_, i_);
      const std::string_view text = s_.substr(i_, end - i_);
      out_.append(c == '"' && strings ? maskValueText(text) : std::string(text));
      i_ = end;
    }
  }

  void members(bool top, bool strings) {
    out_.push_back('{');
    ++i_;
    while (true) {
      space();
      if (s_[i_] == '}') break;
      const size_t keyEnd = base::skipJsonString(s_, i_);
      const std::string_view keyText = s_.substr(i_, keyEnd - i_);
      out_.append(keyText);
      i_ = keyEnd;
      auto decoded = base::parseJson(keyText);
      const std::string key = decoded && decoded->is_string() ? std::string(decoded->get_string()) : std::string();
      space();
      out_.push_back(':');
      ++i_;
      space();
      const size_t end = base::skipJsonValue(s_, i_);
      const std::string_view text = s_.substr(i_, end - i_);
      if (text != "null" && secretMember(key, top)) {
        out_.append(maskValueText(text));
        i_ = end;
      } else {
        value(false, strings && !(top && rules_.keybox && key == "name"));
      }
      space();
      if (s_[i_] == ',') {
        out_.push_back(',');
        ++i_;
      }
    }
    out_.push_back('}');
    ++i_;
  }

  bool secretMember(std::string_view key, bool top) const {
    if (nameSaysSecret(key)) return true;
    if (!top) return false;
    if (rules_.all) return true;
    const std::string lowered = base::toLowerUnicode(key);
    return std::find(rules_.names.begin(), rules_.names.end(), lowered) != rules_.names.end();
  }

  const Rules& rules_;
  std::string_view s_;
  size_t i_ = 0;
  std::string out_;
};

}  // namespace

std::string secretMask(size_t characters) {
  return "•••••• (" + std::to_string(characters) + (characters == 1 ? " character)" : " characters)");
}

bool nameSaysSecret(std::string_view memberName) {
  std::string folded;
  for (const char c : base::toLowerUnicode(memberName)) {
    if (c != '_' && c != '-' && c != '.' && c != ' ' && c != '\t') folded.push_back(c);
  }
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

std::string maskArguments(const Module& module, std::string_view argsText) {
  if (base::trimSpace(argsText).empty()) return std::string(argsText);
  // Text that is not JSON cannot be walked: none of it is shown.
  if (!base::parseJson(argsText)) return maskLiteral(countRunes(base::trimSpace(argsText)));
  Rules rules;
  rules.keybox = sameNameFolded(module.name, "keybox");
  for (const std::string& name : module.secretArguments) {
    if (name == "*") rules.all = true;
    rules.names.push_back(base::toLowerUnicode(name));
  }
  return Walker(rules, argsText).run();
}

}  // namespace plr::mcpregistry
