#include "mcpregistry/secrets.h"

#include <gtest/gtest.h>

namespace plr::mcpregistry {
namespace {

TEST(SecretMaskTest, SaysTheLengthInCharacters) {
  EXPECT_EQ(secretMask(40), "•••••• (40 characters)");
  EXPECT_EQ(secretMask(1), "•••••• (1 character)");
  EXPECT_EQ(secretMask(0), "•••••• (0 characters)");
}

TEST(MaskArgumentsTest, Table) {
  auto q = [](size_t n) { return "\"" + secretMask(n) + "\""; };
  const std::string m40 = q(40);
  const std::string m6 = q(6);
  const std::string m5 = q(5);
  const std::string m4 = q(4);
  const std::string m3 = q(3);
  const std::string m2 = q(2);
  const std::string token40 = "ghp_0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    Module module;
    std::string text;
    std::string want;
  } cases[] = {
      // keybox: every string but the top-level name, at any depth.
      {"keybox put",
       {.name = "keybox"},
       R"({"name":"github","value":")" + token40 + R"("})",
       R"({"name":"github","value":)" + m40 + "}"},
      {"keybox in another case, strings deep down, numbers shown",
       {.name = "KeyBox"},
       R"({"name":"x","meta":{"name":"inner","n":7},"list":["abc",true]})",
       R"({"name":"x","meta":{"name":)" + m5 + R"(,"n":7},"list":[)" + m3 + ",true]}"},
      {"keybox arguments that are a string", {.name = "keybox"}, R"("hunter")", m6},
      {"keybox name that is a secret-sounding member stays masked",
       {.name = "keybox"},
       R"({"name":{"token":"abc"}})",
       R"({"name":{"token":)" + m3 + "}}"},
      // Names that say secret, at every depth, in arrays, in odd case.
      {"names that say secret",
       {.name = "notes"},
       R"({"Password":"abcdef","github_token":"abc","apiKey":"ab","API-KEY":"ab","private_key":"abc",)"
       R"("Credentials":{"user":"u"},"user":"ana"})",
       R"({"Password":)" + m6 + R"(,"github_token":)" + m3 + R"(,"apiKey":)" + m2 + R"(,"API-KEY":)" + m2 +
           R"(,"private_key":)" + m3 + R"(,"Credentials":)" + q(12) + R"(,"user":"ana"})"},
      {"deep in arrays of objects",
       {.name = "notes"},
       R"({"hosts":[{"name":"a","auth":{"SECRET":"abc","port":22}},[{"x_token":1234}]]})",
       R"({"hosts":[{"name":"a","auth":{"SECRET":)" + m3 + R"(,"port":22}},[{"x_token":)" + m4 + "}]]}"},
      {"null is shown", {.name = "notes"}, R"({"password":null})", R"({"password":null})"},
      {"nothing secret stays byte for byte",
       {.name = "notes"},
       "{\n  \"n\": 1e400,\n  \"b\": [ 1, 2 ]\n}",
       "{\n  \"n\": 1e400,\n  \"b\": [ 1, 2 ]\n}"},
      {"indented text keeps its form",
       {.name = "notes"},
       "{ \"token\" : \"abc\" , \"k\" : 1 }\n",
       "{ \"token\" : " + m3 + " , \"k\" : 1 }\n"},
      // The registry's list: top-level names, without regard to case.
      {"secret_arguments by name",
       {.name = "vault", .secretArguments = {"pin", "Phrase"}},
       R"({"pin":1234,"phrase":"abc","label":"x","inner":{"pin":5}})",
       R"({"pin":)" + m4 + R"(,"phrase":)" + m3 + R"(,"label":"x","inner":{"pin":5}})"},
      {"secret_arguments *",
       {.name = "vault", .secretArguments = {"*"}},
       R"({"a":"abc","b":[1,2],"c":null})",
       R"({"a":)" + m3 + R"(,"b":)" + q(5) + R"(,"c":null})"},
      // Arguments that are not an object.
      {"non-object, all secret", {.name = "vault", .secretArguments = {"*"}}, R"(["abc","de"])", q(12)},
      {"non-object, not all secret",
       {.name = "notes"},
       R"(["abc",{"token":"x"}])",
       R"(["abc",{"token":)" + q(1) + "}]"},
      {"not JSON at all", {.name = "notes"}, R"({"token": "abc)", q(14)},
      {"blank", {.name = "keybox"}, "", ""},
      {"escapes and multibyte text count as characters",
       {.name = "keybox"},
       R"({"value":"\u00e9t\u00e9 \"x\""})",
       R"({"value":)" + q(7) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(maskArguments(c.module, c.text), c.want);
  }
}

TEST(MaskArgumentsTest, NamesThatSaySecret) {
  for (const char* name : {"password", "PASSWD_password", "client_secret", "Secrets", "token", "access-token", "apikey",
                           "api_key", "Api.Key", "private_key", "privateKey", "credential", "max_tokens"}) {
    EXPECT_TRUE(nameSaysSecret(name)) << name;
  }
  for (const char* name : {"name", "value", "user", "key", "api", "private", "pass", "tok"}) {
    EXPECT_FALSE(nameSaysSecret(name)) << name;
  }
}

}  // namespace
}  // namespace plr::mcpregistry
