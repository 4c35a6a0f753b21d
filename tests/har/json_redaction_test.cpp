// Hiding JSON values by key: the rest of the text byte for byte, still valid JSON, any depth, and
// texts that are not one JSON value refused.

#include "har/json_redaction.hpp"

#include "core/json_text.hpp"
#include "har/har_sanitize.hpp"

#include <gtest/gtest.h>

namespace norvanta::har {
namespace {

std::optional<std::string> redacted(std::string_view text) {
  return json_with_values_replaced(text, is_credential_name, kRedacted);
}

TEST(JsonRedaction, HidesValuesUnderCredentialKeysAndKeepsTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"access_token":"a1","page":2})", R"({"access_token":"[REDACTED]","page":2})"},
      // spacing, number forms and escapes elsewhere stay as written
      {"{ \"user\" : \"ann\\u00e9\",\n  \"password\" :\t-1.5e+3 , \"n\": 1.0E2 }",
       "{ \"user\" : \"ann\\u00e9\",\n  \"password\" :\t\"[REDACTED]\" , \"n\": 1.0E2 }"},
      // any depth, inside arrays; a whole object or array under a credential key
      {R"([{"a":[{"b":{"Client_Secret":"s"}}]},{"auth":{"user":"u","token":"t"}},{"keys":["k"]}])",
       R"([{"a":[{"b":{"Client_Secret":"[REDACTED]"}}]},{"auth":"[REDACTED]"},{"keys":["k"]}])"},
      {R"({"jwt":[1,[2,{"x":3}]],"after":{"sid":null,"code":true,"key":false}})",
       R"({"jwt":"[REDACTED]","after":{"sid":"[REDACTED]","code":"[REDACTED]","key":"[REDACTED]"}})"},
      // a key spelled with escapes is read as the name it spells
      {R"({"acc\u0065ss_t\u006Fken":"x","tok\u00e9n":"y"})", R"({"acc\u0065ss_t\u006Fken":"[REDACTED]","tok\u00e9n":"y"})"},
      // a credential word as a value, or a key of a non-credential, changes nothing
      {R"({"name":"token","monkey":"m","keyword":{"password":"deep"}})",
       R"({"name":"token","monkey":"m","keyword":{"password":"[REDACTED]"}})"},
      {R"( "token" )", R"( "token" )"},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto out = redacted(text);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, expected);
    EXPECT_TRUE(Json::accept(*out));
  }
}

TEST(JsonRedaction, RefusesWhatIsNotOneJsonValue) {
  const std::string_view texts[] = {
      "", " ", "{", "}", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({"a":})", R"({1:2})", "[1 2]", "{}{}", "[01]",
      "[1.]", "[.5]", "[-]", "[1e]", "[tru]", R"(["a\x"])", R"(["\u12G4"])", R"(["open)", "]", "[}",
      R"({"a":1]})", "\xEF\xBB\xBF", "\xEF\xBB{}", " \xEF\xBB\xBF{}", "{}\xEF\xBB\xBF", "[\xEF\xBB\xBF" "1]",
  };
  for (auto text : texts) EXPECT_FALSE(redacted(text)) << text;
}

// What lenient readers take as JSON is read too, and kept as written but for the hidden values: a
// leading byte order mark, raw control characters inside strings (keys included).
TEST(JsonRedaction, ReadsWhatLenientReadersAccept) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xEF\xBB\xBF{\"token\":\"t\"}", "\xEF\xBB\xBF{\"token\":\"[REDACTED]\"}"},
      {"\xEF\xBB\xBF \n[{\"pwd\":1}] ", "\xEF\xBB\xBF \n[{\"pwd\":\"[REDACTED]\"}] "},
      {"{\"note\":\"line\nnext\ttab\x01\",\"secret\":\"a\nb\"}", "{\"note\":\"line\nnext\ttab\x01\",\"secret\":\"[REDACTED]\"}"},
      {"{\"api\tkey\":\"v\",\"jwt\":\"j\"}", "{\"api\tkey\":\"v\",\"jwt\":\"[REDACTED]\"}"},
  };
  for (const auto& [text, expected] : cases) {
    const auto out = redacted(text);
    ASSERT_TRUE(out) << text;
    EXPECT_EQ(*out, expected);
  }
}

// Deep nesting costs no stack: the scanner keeps its own.
TEST(JsonRedaction, DeepNestingIsScannedWithoutRecursion) {
  constexpr std::size_t kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + R"({"token":"t"})" + std::string(kDepth, ']');
  const auto out = redacted(text);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::string(kDepth, '[') + R"({"token":"[REDACTED]"})" + std::string(kDepth, ']'));
  EXPECT_FALSE(redacted(std::string(kDepth, '[')));
}

}  // namespace
}  // namespace norvanta::har
