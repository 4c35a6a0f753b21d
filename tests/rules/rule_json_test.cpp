#include "rules/rule_json.hpp"

#include <gtest/gtest.h>

#include "rule_fixtures.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;

constexpr const char* kMinimalRule =
    R"({"id":"6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10","name":"r","enabled":true,"priority":0,"match_scope":"BOTH",)"
    R"("condition_group":{"logic":"MATCH_ALL","conditions":[]},"actions":[],)"
    R"("created_at":"2025-03-01T08:30:00Z","updated_at":"2025-03-01T08:30:00Z"})";

Json minimal() { return Json::parse(kMinimalRule); }

JsonRead<Rule> with(const std::string& key, Json value) {
  Json j = minimal();
  j[key] = std::move(value);
  return read_rule(j);
}

TEST(RuleJson, RuleDefaultsAndNullsAreWrittenBackInFull) {
  auto rule = read_rule(minimal());
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(rule->hit_count, 0u);
  EXPECT_FALSE(rule->last_matched_at);
  EXPECT_EQ(rule->version, 1);
  EXPECT_FALSE(rule->description);
  EXPECT_EQ(to_json_text(rule_json<OrderedJson>(*rule)),
            R"({"id":"6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10","name":"r","description":null,"enabled":true,)"
            R"("priority":0,"match_scope":"BOTH","condition_group":{"logic":"MATCH_ALL","conditions":[]},)"
            R"("actions":[],"created_at":"2025-03-01T08:30:00Z","updated_at":"2025-03-01T08:30:00Z",)"
            R"("hit_count":0,"last_matched_at":null,"version":1})");
  // The bridge's value keeps keys sorted.
  EXPECT_EQ(rule_json<Json>(*rule).begin().key(), "actions");
}

TEST(RuleJson, FieldValuesAcceptedAndRefused) {
  struct Case {
    std::string key;
    Json value;
    bool accepted;
  };
  const Case cases[] = {
      {"priority", 2147483647, true},
      {"priority", -2147483648LL, true},
      {"priority", 2147483648LL, false},
      {"priority", -2147483649LL, false},
      {"priority", Json::parse("5.0"), false},
      {"priority", Json::parse("1e3"), false},
      {"priority", "5", false},
      {"hit_count", -1, false},
      {"hit_count", nullptr, false},
      {"hit_count", Json::parse("18446744073709551615"), true},
      {"version", nullptr, false},
      {"last_matched_at", nullptr, true},
      {"match_scope", "request", false},
      {"match_scope", Json{{"BOTH", nullptr}}, true},
      {"match_scope", Json{{"BOTH", true}}, false},
      {"match_scope", Json::object(), false},
      {"name", 5, false},
      {"enabled", "true", false},
      {"id", "6F1C2B1E-0B7E-4A55-9D3C-2F1E8D9A7B10", true},
      {"id", "{6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10}", true},
      {"id", "urn:uuid:6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10", true},
      {"id", "6f1c2b1e0b7e-4a55-9d3c-2f1e8d9a7b10", false},
      {"unknown", Json{{"deep", Json::array({1, 2})}}, true},
      {"created_at", "not a time", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(with(c.key, c.value)), c.accepted) << c.key << " = " << c.value.dump();
  }
}

TEST(RuleJson, TimesAndIdsAreNormalisedOnWriting) {
  auto rule = with("created_at", "2025-03-01T10:00:00+02:00");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule_json<OrderedJson>(*rule)["created_at"], "2025-03-01T08:00:00Z");
  rule->updated_at = *parse_time("2025-03-01T08:30:00.25Z");
  rule->last_matched_at = *parse_time("2025-03-01T08:30:00.000001Z");
  auto written = rule_json<OrderedJson>(*rule);
  EXPECT_EQ(written["updated_at"], "2025-03-01T08:30:00.250Z");
  EXPECT_EQ(written["last_matched_at"], "2025-03-01T08:30:00.000001Z");
  auto upper = with("id", "{6F1C2B1E-0B7E-4A55-9D3C-2F1E8D9A7B10}");
  EXPECT_EQ(rule_json<OrderedJson>(*upper)["id"], "6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10");
}

TEST(RuleJson, MissingRequiredKeysAreRefusedInDeclaredOrder) {
  Json j = minimal();
  j.erase("updated_at");
  j.erase("name");
  auto read = read_rule(j);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "missing field `name`");
}

TEST(RuleJson, ArrayForm) {
  Json ten = Json::array({"6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10", "r", nullptr, true, 0, "BOTH",
                          Json{{"logic", "MATCH_ALL"}, {"conditions", Json::array()}}, Json::array(),
                          "2025-03-01T08:30:00Z", "2025-03-01T08:30:00Z"});
  auto read = read_rule(ten);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 1);
  EXPECT_FALSE(read->description);
  Json nine = ten;
  nine.erase(9);
  EXPECT_FALSE(read_rule(nine));
  Json fourteen = ten;
  for (Json extra : {Json(0), Json(nullptr), Json(1), Json(2)}) fourteen.push_back(extra);
  EXPECT_FALSE(read_rule(fourteen));
}

TEST(RuleJson, ConditionForms) {
  struct Case {
    const char* json;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"field":{"field":"URL","name":"x"},"operator":"EQUALS","value":"a"})", true},
      {R"({"field":{"name":"h","field":"REQUEST_HEADER"},"operator":"EQUALS","value":"a"})", true},
      {R"({"field":{"field":"REQUEST_HEADER"},"operator":"EQUALS","value":"a"})", false},
      {R"({"field":["PORT"],"operator":"EQUALS","value":"443"})", true},
      {R"({"field":["QUERY_PARAMETER","q"],"operator":"EQUALS","value":"1"})", true},
      {R"({"field":["PATH","x"],"operator":"EQUALS","value":"1"})", false},
      {R"({"field":"URL","operator":"EQUALS","value":"a"})", false},
      {R"({"field":{"field":"URL"},"operator":{"EQUALS":null},"value":"a"})", true},
      {R"({"field":{"field":"URL"},"operator":{"EQUALS":true},"value":"a"})", false},
      {R"({"field":{"field":"URL"},"operator":"equals","value":"a"})", false},
      {R"({"field":{"field":"PORT"},"operator":"EQUALS","value":443})", false},
      {R"({"field":{"field":"URL"},"operator":"EQUALS","value":"a","case_insensitive":"true"})", false},
      {R"([{"field":"URL"},"EQUALS","a"])", true},
      {R"([{"field":"URL"},"EQUALS","a",true,1])", false},
  };
  for (const auto& c : cases) {
    Json group{{"logic", "MATCH_ANY"}, {"conditions", Json::array({Json::parse(c.json)})}};
    EXPECT_EQ(static_cast<bool>(read_condition_group(group)), c.accepted) << c.json;
  }
}

TEST(RuleJson, ActionForms) {
  struct Case {
    const char* json;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"type":"BLOCK","anything":[1]})", true},
      {R"(["BLOCK"])", true},
      {R"(["BLOCK",1])", false},
      {R"("BLOCK")", false},
      {R"({"BLOCK":null})", false},
      {R"({"ms":250,"type":"DELAY"})", true},
      {R"(["DELAY",250])", true},
      {R"(["DELAY"])", false},
      {R"(["DELAY",1,2])", false},
      {R"({"type":"delay","ms":1})", false},
      {R"({"type":7,"ms":1})", false},
      {R"({"type":"DELAY","ms":18446744073709551615})", true},
      {R"({"type":"DELAY","ms":18446744073709551616})", false},
      {R"({"type":"DELAY","ms":-1})", false},
      {R"({"type":"DELAY","ms":1.5})", false},
      {R"({"type":"DELAY","ms":"5"})", false},
      {R"({"type":"THROTTLE","bytes_per_sec":0})", true},
      {R"({"type":"MOCK_RESPONSE","spec":{"status":65535}})", true},
      {R"({"type":"MOCK_RESPONSE","spec":{"status":65536}})", false},
      {R"({"type":"MOCK_RESPONSE","spec":{"status":200,"headers":null}})", false},
      {R"({"type":"MOCK_RESPONSE","spec":{"status":200,"body":null}})", false},
      {R"({"type":"MOCK_RESPONSE","spec":{"body":""}})", false},
      {R"({"type":"MOCK_RESPONSE","spec":[200,[],""]})", false},
      {R"({"type":"MOCK_RESPONSE","spec":[200,[],"",null]})", true},
      {R"({"type":"MODIFY_REQUEST_BODY","replacement":{}})", false},
      {R"({"type":"MODIFY_REQUEST_BODY","replacement":{"content":"x","content_type":null}})", true},
      {R"({"type":"MODIFY_REQUEST_HEADERS","ops":[]})", true},
      {R"({"type":"MODIFY_REQUEST_HEADERS","ops":[{"op":1,"name":"a","value":"b"}]})", true},
      {R"({"type":"MODIFY_REQUEST_HEADERS","ops":[{"op":3,"name":"a","value":"b"}]})", false},
      {R"({"type":"MODIFY_REQUEST_HEADERS","ops":[["DELETE","a"]]})", true},
      {R"({"type":"MODIFY_REQUEST_HEADERS","ops":[["DELETE","a","b"]]})", false},
      {R"({"type":"REDIRECT"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(read_actions(Json::array({Json::parse(c.json)}))), c.accepted) << c.json;
  }
}

TEST(RuleJson, WrittenFormsOfActions) {
  auto actions = read_actions(
      Json::parse(R"([{"type":"BLOCK","x":1},{"type":"MOCK_RESPONSE","spec":{"status":201}},)"
                  R"({"type":"MODIFY_RESPONSE_HEADERS","ops":[{"op":"DELETE","name":"a","value":"dropped"}]}])"));
  ASSERT_TRUE(actions) << actions.error();
  EXPECT_EQ(
      actions_text(*actions),
      R"([{"type":"BLOCK"},{"type":"MOCK_RESPONSE","spec":{"status":201,"headers":[],"body":"","content_type":null}},)"
      R"({"type":"MODIFY_RESPONSE_HEADERS","ops":[{"op":"DELETE","name":"a"}]}])");
  EXPECT_EQ(to_json_text(action_json<Json>((*actions)[1])),
            R"({"spec":{"body":"","content_type":null,"headers":[],"status":201},"type":"MOCK_RESPONSE"})");
}

TEST(RuleJson, EveryRecordRoundTripsThroughTextAndValue) {
  auto rule =
      make_rule("round trip",
                {condition(FieldKind::RequestHeader, ConditionOperator::Regex, "^a+$", "X-Id", true),
                 condition(FieldKind::Status, ConditionOperator::NotEquals, "500")},
                {action::Block{}, action::Redirect{"https://example.com/x"},
                 action::MockResponse{{418, {{"X-A", "1"}}, "{}", "application/json"}},
                 action::ModifyRequestHeaders{{{HeaderOp::Kind::Add, "a", "1"}, {HeaderOp::Kind::Delete, "b", ""}}},
                 action::ModifyResponseHeaders{{{HeaderOp::Kind::Replace, "c", "2"}}},
                 action::ModifyRequestBody{{"new", std::nullopt}}, action::ModifyResponseBody{{"n", "text/plain"}},
                 action::Delay{250}, action::Throttle{1024}});
  rule.description = "d";
  rule.condition_group.logic = MatchLogic::MatchAny;
  auto from_value = read_rule(rule_json<Json>(rule));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, rule);
  auto group = read_condition_group_text(condition_group_text(rule.condition_group));
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, rule.condition_group);
  auto actions = read_actions_text(actions_text(rule.actions));
  ASSERT_TRUE(actions);
  EXPECT_EQ(*actions, rule.actions);
}

TEST(RuleJson, StoredTextsRefuseRepeatedKeysAndTrailingGarbage) {
  EXPECT_TRUE(read_condition_group_text("{\"logic\":\"MATCH_ALL\",\"conditions\":[]} \t\r\n"));
  EXPECT_FALSE(read_condition_group_text("{\"logic\":\"MATCH_ALL\",\"conditions\":[]} x"));
  auto twice = read_condition_group_text(R"({"logic":"MATCH_ALL","logic":"MATCH_ALL","conditions":[]})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("logic"), std::string::npos);
  EXPECT_FALSE(read_actions_text(R"([{"type":"DELAY","type":"DELAY","ms":1}])"));
  EXPECT_FALSE(read_actions_text(R"([{"type":"BLOCK"}] ,)"));
  auto bad = read_actions_text(R"([{"type":"BLOCK"},{"type":"NOPE"}])");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("NOPE"), std::string::npos);
  auto syntax = read_actions_text("[\n  {\"type\": }]");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("line 2"), std::string::npos) << syntax.error();
}

TEST(RuleJson, RuleSetExport) {
  EXPECT_FALSE(read_rule_set_export(Json{{"version", 1}}));
  EXPECT_FALSE(read_rule_set_export(Json{{"rules", Json::array()}}));
  auto seven = read_rule_set_export(Json{{"version", 7}, {"rules", Json::array()}});
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->version, 7);
  Json bad = minimal();
  bad["priority"] = "high";
  EXPECT_FALSE(read_rule_set_export(Json{{"version", 1}, {"rules", Json::array({minimal(), bad})}}));
  EXPECT_TRUE(read_rule_set_export(Json::array({1, Json::array({minimal()})})));
  EXPECT_FALSE(read_rule_set_export(Json::array({1})));
}

}  // namespace
}  // namespace norvanta::rules
