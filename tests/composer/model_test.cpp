// The JSON forms of the composer's records: what is accepted, what is refused and naming what.

#include "composer/model.hpp"

#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

const char* kRequestText =
    R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","method":"GET","url":"http://h/","query_params":[],)"
    R"("headers":[{"name":"A","value":"b","enabled":true}],"cookies":[],"body":{"mode":"NONE"},)"
    R"("auth":{"mode":"NONE","token":null,"username":null,"password":null},"proxy_mode":"DIRECT",)"
    R"("follow_redirects":true,"timeout_ms":30000,"environment_id":null,"body_not_captured":null})";

Json base_request() { return Json::parse(kRequestText); }

TEST(ComposerRequestJson, TextRoundTripsInFieldOrderAndValueSortsKeys) {
  auto read = composer_request_from_json(kRequestText);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(write_composer_request_json(*read), kRequestText);
  EXPECT_EQ(to_json_text(composer_request_json<Json>(*read)).substr(0, 7), R"({"auth")");
}

TEST(ComposerRequestJson, AcceptedVariations) {
  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    std::function<void(const ComposerRequest&)> check;
  } cases[] = {
      {"no environment_id", [](Json& j) { j.erase("environment_id"); },
       [](const ComposerRequest& r) { EXPECT_FALSE(r.environment_id); }},
      // Requests stored before a body could be noted as not captured have no such key.
      {"no body_not_captured", [](Json& j) { j.erase("body_not_captured"); },
       [](const ComposerRequest& r) { EXPECT_FALSE(r.body_not_captured); }},
      {"body_not_captured", [](Json& j) { j["body_not_captured"] = "it was larger than the 10 MiB capture limit"; },
       [](const ComposerRequest& r) { EXPECT_EQ(r.body_not_captured, "it was larger than the 10 MiB capture limit"); }},
      {"upper-case braced id", [](Json& j) { j["id"] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"; },
       [](const ComposerRequest& r) { EXPECT_EQ(r.id.to_string(), "6f9619ff-8b86-d011-b42d-00c04fc964ff"); }},
      {"auth with mode only", [](Json& j) { j["auth"] = Json{{"mode", "BASIC"}}; },
       [](const ComposerRequest& r) { EXPECT_EQ(r.auth, (AuthConfig{AuthMode::Basic, {}, {}, {}})); }},
      {"enum as single-key object", [](Json& j) { j["proxy_mode"] = Json{{"NORVANTA_PROXY", nullptr}}; },
       [](const ComposerRequest& r) { EXPECT_EQ(r.proxy_mode, ProxyMode::NorvantaProxy); }},
      {"largest timeout", [](Json& j) { j["timeout_ms"] = std::numeric_limits<std::uint64_t>::max(); },
       [](const ComposerRequest& r) { EXPECT_EQ(r.timeout_ms, std::numeric_limits<std::uint64_t>::max()); }},
      {"unknown key skipped", [](Json& j) { j["extra"] = Json{{"any", 1}}; }, [](const ComposerRequest&) {}},
      {"text before mode", [](Json& j) { j["body"] = Json{{"text", "<a/>"}, {"mode", "XML"}}; },
       [](const ComposerRequest& r) { EXPECT_EQ(r.body.value, decltype(r.body.value)(body::Xml{"<a/>"})); }},
      {"NONE ignores other keys", [](Json& j) { j["body"] = Json{{"mode", "NONE"}, {"text", "x"}}; },
       [](const ComposerRequest& r) { EXPECT_EQ(body_mode_name(r.body), "NONE"); }},
      {"body array form", [](Json& j) { j["body"] = Json::array({"RAW_TEXT", "t"}); },
       [](const ComposerRequest& r) { EXPECT_EQ(r.body.value, decltype(r.body.value)(body::RawText{"t"})); }},
      {"row array form", [](Json& j) { j["headers"] = Json::array({Json::array({"n", "v", false})}); },
       [](const ComposerRequest& r) { EXPECT_EQ(r.headers.at(0), (EditableKeyValue{"n", "v", false})); }},
      {"binary not decoded", [](Json& j) { j["body"] = Json{{"mode", "BINARY"}, {"base64", "!!"}, {"content_type", ""}}; },
       [](const ComposerRequest& r) { EXPECT_EQ(body_mode_name(r.body), "BINARY"); }},
  };
  for (const auto& c : cases) {
    Json j = base_request();
    c.edit(j);
    auto read = deserialize_composer_request(j);
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    c.check(*read);
  }
  // The array form of the whole request.
  Json j = base_request();
  Json array = Json::array();
  for (const char* key : {"id", "method", "url", "query_params", "headers", "cookies", "body", "auth", "proxy_mode",
                          "follow_redirects", "timeout_ms", "environment_id", "body_not_captured"}) {
    array.push_back(j[key]);
  }
  EXPECT_TRUE(deserialize_composer_request(array));
  array.erase(array.size() - 1);
  EXPECT_EQ(deserialize_composer_request(array).error(), "invalid length 12, expected struct ComposerRequest with 13 elements");
}

TEST(ComposerRequestJson, RefusalsNameTheFault) {
  struct Case {
    std::function<void(Json&)> edit;
    std::string error_part;
  } cases[] = {
      {[](Json& j) { j.erase("method"), j.erase("timeout_ms"); }, "missing field `method`"},
      {[](Json& j) { j["Method"] = j["method"], j.erase("method"); }, "missing field `method`"},
      {[](Json& j) { j["timeout_ms"] = -1; }, "invalid value"},
      {[](Json& j) { j["timeout_ms"] = 30000.0; }, "invalid type: floating point"},
      {[](Json& j) { j["timeout_ms"] = "30000"; }, "invalid type: string"},
      {[](Json& j) { j["timeout_ms"] = nullptr; }, "invalid type: null"},
      {[](Json& j) { j["proxy_mode"] = "direct"; }, "unknown variant `direct`, expected one of `DIRECT`, `NORVANTA_PROXY`"},
      {[](Json& j) { j["proxy_mode"] = Json{{"DIRECT", 1}}; }, "invalid type"},
      {[](Json& j) { j["proxy_mode"] = Json::object(); }, "map with a single key"},
      {[](Json& j) { j["id"] = ""; }, "UUID"},
      {[](Json& j) { j["id"] = 5; }, "expected a formatted UUID string"},
      {[](Json& j) { j["body"] = Json{{"mode", "json"}}; }, "unknown variant `json`, expected one of `NONE`, `JSON`"},
      {[](Json& j) { j["body"] = Json{{"mode", 1}}; }, "invalid type: integer `1`"},
      {[](Json& j) { j["body"] = Json::object(); }, "missing field `mode`"},
      {[](Json& j) { j["body"] = Json::array(); }, "missing field `mode`"},
      {[](Json& j) { j["body"] = Json::array({"NONE", 1}); }, "invalid length"},
      {[](Json& j) { j["body"] = Json::array({"BINARY", "x"}); },
       "invalid length 1, expected struct variant ComposerBody::Binary with 2 elements"},
      {[](Json& j) { j["body"] = Json{{"mode", "BINARY"}, {"base64", ""}}; }, "missing field `content_type`"},
      {[](Json& j) { j["body"] = Json{{"mode", "JSON"}, {"text", nullptr}}; }, "invalid type: null, expected a string"},
      {[](Json& j) { j["body"] = "NONE"; }, "expected internally tagged enum ComposerBody"},
      {[](Json& j) { j["body"] = Json{{"mode", "FORM_URL_ENCODED"}, {"fields", Json::array({Json{{"name", "a"}, {"value", "b"}}})}}; },
       "missing field `enabled`"},
      {[](Json& j) { j["headers"] = Json::array({Json::array({"n", "v"})}); },
       "invalid length 2, expected struct EditableKeyValue with 3 elements"},
      {[](Json& j) { j["headers"] = nullptr; }, "expected a sequence"},
      {[](Json& j) { j["body_not_captured"] = 5; }, "invalid type: integer `5`"},
      {[](Json& j) { j = 7; }, "expected struct ComposerRequest"},
  };
  for (const auto& c : cases) {
    Json j = base_request();
    c.edit(j);
    auto read = deserialize_composer_request(j);
    ASSERT_FALSE(read) << j.dump();
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error() << " / " << j.dump();
  }
}

TEST(ComposerRequestJson, StoredTextRefusesRepeatedKeysAndTrailingText) {
  std::string text = kRequestText;
  EXPECT_EQ(composer_request_from_json(text.substr(0, text.size() - 1) + R"(,"url":"x"})").error(), "duplicate field `url`");
  EXPECT_EQ(composer_request_from_json(R"({"mode":"NONE","mode":"NONE"})").error(), "duplicate field `mode`");
  EXPECT_FALSE(composer_request_from_json(text + " x"));
  EXPECT_TRUE(composer_request_from_json(" \t\r\n" + text + "\n "));
  // A command argument has already kept the last of a repeated key.
  EXPECT_EQ(deserialize_composer_request(Json::parse(text.substr(0, text.size() - 1) + R"(,"url":"x"})"))->url, "x");
}

TEST(SavedRequestAndEnvironmentJson, ReadersAndWriters) {
  Json saved = {{"id", "6F9619FF8B86D011B42D00C04FC964FF"}, {"name", "n"}, {"tags", Json::array({"a"})},
                {"request", base_request()}, {"created", "2026-03-01T10:00:00+02:00"}, {"updated", "2026-03-01 10:00:00.25Z"}};
  auto read = deserialize_saved_request(saved);
  ASSERT_TRUE(read) << read.error();
  Json written = saved_request_json<Json>(*read);
  EXPECT_EQ(written["description"], nullptr);
  EXPECT_EQ(written["created"], "2026-03-01T08:00:00Z");
  EXPECT_EQ(written["updated"], "2026-03-01T10:00:00.250Z");
  EXPECT_EQ(written["id"], "6f9619ff-8b86-d011-b42d-00c04fc964ff");

  struct Case {
    std::function<void(Json&)> edit;
    std::string error;
  } refusals[] = {
      {[](Json& j) { j.erase("updated"); }, "missing field `updated`"},
      {[](Json& j) { j.erase("tags"), j.erase("created"); }, "missing field `tags`"},
      {[](Json& j) { j["created"] = "2026-03-01"; }, "RFC 3339"},
      {[](Json& j) { j["tags"] = Json::array({1}); }, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : refusals) {
    Json j = saved;
    c.edit(j);
    auto refused = deserialize_saved_request(j);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
  }
  Json as_array = Json::array({saved["id"], "n", nullptr, Json::array(), base_request(), saved["created"], saved["updated"]});
  EXPECT_TRUE(deserialize_saved_request(as_array));
  as_array.erase(6);
  EXPECT_EQ(deserialize_saved_request(as_array).error(), "invalid length 6, expected struct SavedRequest with 7 elements");

  Json environment = {{"id", Uuid::random_v4().to_string()}, {"name", "e"}, {"color", "red"},
                      {"variables", Json::array({{{"name", "a"}, {"value", "1"}, {"secret", true}},
                                                 {{"name", "a"}, {"value", "2"}, {"secret", false}}})}};
  auto env = deserialize_environment(environment);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->variables.size(), 2u);
  EXPECT_FALSE(environment_json<Json>(*env).contains("color"));
  environment["variables"] = Json::array({{{"name", "a"}, {"value", "1"}}});
  EXPECT_EQ(deserialize_environment(environment).error(), "missing field `secret`");
  environment["variables"] = nullptr;
  EXPECT_FALSE(deserialize_environment(environment));
}

TEST(StoredLists, VariablesAndTags) {
  EXPECT_EQ(environment_variables_from_json("[]")->size(), 0u);
  for (const char* bad : {"", "  ", "null", "[] x", R"([{"name":"a","name":"b","value":"","secret":false}])"}) {
    EXPECT_FALSE(environment_variables_from_json(bad)) << bad;
  }
  EXPECT_EQ(*string_list_from_json(" [\"a\",\"b\"]\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(string_list_from_json("{}"));
}

}  // namespace
}  // namespace norvanta::composer
