#include "rules/conditions.hpp"

#include <gtest/gtest.h>

#include "rule_fixtures.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;
using F = FieldKind;
using Op = ConditionOperator;

RuleContext request_context() {
  RuleContext c;
  c.method = "GET";
  c.url = "https://api.example.com:443/v1/users?id=7";
  c.scheme = "https";
  c.host = "api.example.com";
  c.path = "/v1/users";
  c.port = 443;
  c.request_headers = {
      {"Content-Type", "application/json"}, {"content-type", "text/plain"}, {"Authorization", "Bearer s3cret"}};
  c.query_params = {{"id", "7"}};
  c.request_content_type = "application/json";
  c.request_body = std::string("{\"name\":\"Ada\"}");
  return c;
}

ConditionResult run(const RuleCondition& condition, const RuleContext& context) {
  auto patterns = compile_conditions({condition});
  return evaluate_condition(condition, context, patterns[0].get());
}

TEST(Conditions, MatchesAndExplanations) {
  auto response = request_context();
  response.status = 200;
  response.response_headers = std::vector<Header>{{"Content-Type", "text/html"}};
  response.response_content_type = "text/html";
  response.response_body = std::string("hello world");
  struct Case {
    RuleCondition condition;
    RuleContext context;
    bool matched;
    std::string explanation;
  };
  const auto req = request_context();
  const Case cases[] = {
      {condition(F::Port, Op::Equals, "443"), req, true, "Port equals \"443\" \u2014 matched"},
      {condition(F::Port, Op::Equals, "0443"), req, false, "Port equals \"0443\" \u2014 did not match"},
      {condition(F::Status, Op::NotEquals, "500"), req, false, "Status is not available for this request"},
      {condition(F::Status, Op::NotEquals, "500"), response, true, "Status does not equal \"500\" \u2014 matched"},
      {condition(F::RequestHeader, Op::Equals, "application/json", "content-type"), req, true,
       "Request header \"content-type\" equals \"application/json\" \u2014 "
       "matched"},
      {condition(F::RequestHeader, Op::Equals, "x", "content-type "), req, false,
       "Request header \"content-type \" is not available for this request"},
      {condition(F::ResponseBody, Op::Contains, "WORLD", {}, true), response, true,
       "Response body contains \"WORLD\" \u2014 matched"},
      {condition(F::ResponseBody, Op::Contains, "WORLD"), response, false,
       "Response body contains \"WORLD\" \u2014 did not match"},
      {condition(F::Method, Op::Equals, "get", {}, true), req, true, "Method equals \"get\" \u2014 matched"},
      {condition(F::Method, Op::Regex, "^get$", {}, true), req, false,
       "Method matches regex \"^get$\" \u2014 did not match"},
      {condition(F::Path, Op::Regex, "users"), req, true, "Path matches regex \"users\" \u2014 matched"},
      {condition(F::Path, Op::Regex, "(users"), req, false, "Path matches regex \"(users\" \u2014 did not match"},
      {condition(F::RequestBody, Op::Contains, ""), req, true, "Request body contains \"\" \u2014 matched"},
      {condition(F::RequestBody, Op::NotContains, ""), req, false,
       "Request body does not contain \"\" \u2014 did not match"},
      {condition(F::RequestHeader, Op::Contains, "s3cret", "authorization"), req, true, "authorization header matched"},
      {condition(F::ResponseHeader, Op::Equals, "x", "Authorization"), req, false,
       "Response header \"Authorization\" is not available for this request"},
      {condition(F::QueryParameter, Op::Equals, "7", "ID"), req, true,
       "Query parameter \"ID\" equals \"7\" \u2014 matched"},
      {condition(F::ContentType, Op::Equals, "text/html"), response, true,
       "Content-Type equals \"text/html\" \u2014 matched"},
      {condition(F::ContentType, Op::Equals, "application/json"), req, true,
       "Content-Type equals \"application/json\" \u2014 matched"},
  };
  for (const auto& c : cases) {
    auto result = run(c.condition, c.context);
    EXPECT_EQ(result.matched, c.matched) << c.explanation;
    EXPECT_EQ(result.explanation, c.explanation);
  }
}

TEST(Conditions, CaseFoldingIsFullUnicode) {
  auto context = request_context();
  context.response_body = std::string("ΟΔΟΣ");
  // Full lower-casing gives a word-final capital sigma the final small sigma.
  EXPECT_TRUE(run(condition(F::ResponseBody, Op::Equals, "οδος", {}, true), context).matched);
  EXPECT_FALSE(run(condition(F::ResponseBody, Op::Equals, "οδοσ", {}, true), context).matched);
  context.response_body = std::string("STRASSE");
  EXPECT_TRUE(run(condition(F::ResponseBody, Op::Equals, "strasse", {}, true), context).matched);
}

TEST(Conditions, InvalidUtf8BodyIsComparedWithReplacementCharacters) {
  auto context = request_context();
  context.request_body = std::string(
      "a\xff"
      "b");
  EXPECT_TRUE(run(condition(F::RequestBody, Op::Equals, "a\uFFFDb"), context).matched);
}

TEST(Conditions, GroupLogicShortCircuitsButTestingSeesAll) {
  auto context = request_context();
  RuleConditionGroup any{MatchLogic::MatchAny,
                         {condition(F::Method, Op::Equals, "GET"), condition(F::Status, Op::Equals, "200")}};
  auto patterns = compile_conditions(any.conditions);
  EXPECT_TRUE(evaluate_group(any, context, patterns));
  auto all = evaluate_group_all(any, context, patterns);
  ASSERT_EQ(all.results.size(), 2u);
  EXPECT_TRUE(all.matched);
  EXPECT_EQ(all.results[1].explanation, "Status is not available for this request");

  RuleConditionGroup every{MatchLogic::MatchAll, any.conditions};
  EXPECT_FALSE(evaluate_group(every, context, patterns));
  EXPECT_FALSE(evaluate_group_all(every, context, patterns).matched);
  for (auto logic : {MatchLogic::MatchAll, MatchLogic::MatchAny}) {
    RuleConditionGroup empty{logic, {}};
    EXPECT_FALSE(evaluate_group(empty, context, {}));
    EXPECT_TRUE(evaluate_group_all(empty, context, {}).results.empty());
  }
}

}  // namespace
}  // namespace norvanta::rules
