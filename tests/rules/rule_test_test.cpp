#include "rules/rule_test.hpp"

#include <gtest/gtest.h>

#include "rule_fixtures.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;

RuleTestSample sample(std::string url = "https://api.test/v1/items", std::optional<std::uint16_t> status = {}) {
  RuleTestSample s;
  s.method = "GET";
  s.url = std::move(url);
  s.headers = {{"Content-Type", "application/json"}, {"content-type", "text/plain"}, {"Cookie", "a=1"}};
  s.status = status;
  if (status) s.response_headers = std::vector<Header>{{"Content-Type", "text/html"}};
  return s;
}

TEST(RuleTesting, DispositionsAndEffects) {
  struct Case {
    Rule rule;
    RuleTestSample sample;
    std::string disposition;
    std::vector<std::string> effects;
  };
  auto disabled = path_rule("off", "/v1", {action::Block{}});
  disabled.enabled = false;
  const Case cases[] = {
      {disabled, sample(), "Forward (no blocking action matched)", {}},
      {path_rule("b", "/v1", {action::Block{}}), sample(), "Block (HTTP 403)", {"Blocked by rule: \"b\""}},
      {path_rule("m", "/v1", {action::MockResponse{{418, {}, "", {}}}}),
       sample(),
       "Mock response (HTTP 418)",
       {"Mocked by rule: \"m\""}},
      {path_rule("r", "/v1", {action::Redirect{"http://x.test/"}}),
       sample(),
       "Redirect to http://x.test/",
       {"Redirected by rule: \"r\""}},
      {path_rule("req", "/v1", {action::Delay{5}}, 0, MatchScope::Request),
       sample("https://api.test/v1", 200),
       "Forward (no blocking action matched)",
       {"Delayed 5ms by rule: \"req\""}},
      {path_rule("resp", "/v1", {action::Delay{5}}, 0, MatchScope::Response),
       sample(),
       "Forward (no blocking action matched)",
       {}},
      {path_rule("resp", "/v1", {action::Delay{5}}, 0, MatchScope::Response),
       sample("https://api.test/v1", 200),
       "Forward (no blocking action matched)",
       {"Delayed 5ms by rule: \"resp\""}},
      // Matched in both phases, a delay or throttle acts once and is told once.
      {path_rule("twice", "/v1", {action::Delay{5}, action::Throttle{64}}),
       sample("https://api.test/v1", 200),
       "Forward (no blocking action matched)",
       {"Delayed 5ms by rule: \"twice\"", "Throttled to 64 bytes/sec by rule: \"twice\""}},
      {path_rule("both", "/v1", {action::ModifyResponseBody{{"x", {}}}, action::Block{}}),
       sample("https://api.test/v1", 200),
       "Block (HTTP 403)",
       {"Response body modification only applies in the response phase (rule: "
        "\"both\")",
        "Blocked by rule: \"both\"", "Modified response body by rule: \"both\"",
        "Block only applies before a request reaches its destination (rule: "
        "\"both\")"}},
  };
  for (const auto& c : cases) {
    auto result = test_rule(c.rule, c.sample);
    ASSERT_TRUE(result) << c.rule.name;
    EXPECT_TRUE(result->matched) << c.rule.name;
    EXPECT_EQ(result->disposition, c.disposition) << c.rule.name;
    EXPECT_EQ(result->rule_effects, c.effects) << c.rule.name;
  }
}

TEST(RuleTesting, ConditionsSeeTheWholeSample) {
  auto rule = make_rule("r",
                        {condition(FieldKind::Status, ConditionOperator::Equals, "200"),
                         condition(FieldKind::Port, ConditionOperator::Equals, "443"),
                         condition(FieldKind::ContentType, ConditionOperator::Equals, "text/html"),
                         condition(FieldKind::RequestHeader, ConditionOperator::Equals, "a=1", "cookie"),
                         condition(FieldKind::QueryParameter, ConditionOperator::Equals, "1", "q")},
                        {action::Block{}}, 0, MatchScope::Request);
  auto result = test_rule(rule, sample("https://api.test/v1?q=1", 200));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->matched);
  EXPECT_EQ(result->condition_results,
            (std::vector<std::string>{"Status equals \"200\" \u2014 matched", "Port equals \"443\" \u2014 matched",
                                      "Content-Type equals \"text/html\" \u2014 matched", "cookie header matched",
                                      "Query parameter \"q\" is not available for this request"}));
}

TEST(RuleTesting, UrlsThatDoNotParseOrLackAPort) {
  auto port = make_rule("p",
                        {condition(FieldKind::Port, ConditionOperator::Equals, "80"),
                         condition(FieldKind::Path, ConditionOperator::Equals, "not a url")},
                        {action::Block{}});
  port.condition_group.logic = MatchLogic::MatchAny;
  auto result = test_rule(port, sample("not a url"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->condition_results[0], "Port equals \"80\" \u2014 did not match");
  EXPECT_EQ(result->condition_results[1], "Path equals \"not a url\" \u2014 matched");
  EXPECT_EQ(test_rule(port, sample("sc://host/x"))->condition_results[0], "Port equals \"80\" \u2014 matched");
}

TEST(RuleTesting, InvalidRuleIsRefused) {
  auto result = test_rule(path_rule("", "/", {action::Block{}}), sample());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt_rule_validation_error(result.error()), "rule name must not be empty");
}

TEST(RuleTesting, SampleForms) {
  struct Case {
    Json value;
    bool accepted;
  };
  Json full{{"method", "GET"}, {"url", "http://a/"}, {"headers", Json::array()}, {"query_params", Json::array()}};
  Json without_headers = full;
  without_headers.erase("headers");
  Json with_status = full;
  with_status["status"] = 70000;
  const Case cases[] = {
      {full, true},
      {without_headers, false},
      {with_status, false},
      {Json::array({"GET", "http://a/", Json::array(), Json::array(), nullptr, 200, nullptr, nullptr}), true},
      {Json::array({"GET", "http://a/", Json::array(), Json::array(), nullptr, 200, nullptr}), false},
      {"GET", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<bool>(read_rule_test_sample(c.value)), c.accepted) << c.value.dump();
}

}  // namespace
}  // namespace norvanta::rules
