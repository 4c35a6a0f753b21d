#include "rules/validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "rule_fixtures.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;

std::string fault(const Rule& rule) {
  auto error = validate_rule(rule);
  return error ? fmt_rule_validation_error(*error) : "valid";
}

Rule valid() { return path_rule("ok", "/api", {action::Block{}}); }

TEST(RuleValidation, EveryMessageInOrder) {
  struct Case {
    std::function<void(Rule&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Rule&) {}, "valid"},
      {[](Rule& r) { r.name = " \t\u00a0"; }, "rule name must not be empty"},
      {[](Rule& r) { r.name = " a "; }, "valid"},
      {[](Rule& r) {
         r.name = "";
         r.condition_group.conditions.clear();
         r.actions.clear();
       },
       "rule name must not be empty"},
      {[](Rule& r) { r.name = "a\r\nX-Evil: 1"; }, "rule name must not contain CR, LF or NUL"},
      {[](Rule& r) { r.name = std::string("a\0b", 3); }, "rule name must not contain CR, LF or NUL"},
      {[](Rule& r) {
         r.condition_group.conditions.clear();
         r.actions.clear();
       },
       "a rule must have at least one condition"},
      {[](Rule& r) { r.actions.clear(); }, "a rule must have at least one action"},
      {[](Rule& r) { r.version = 2; }, "unsupported rule schema version: 2"},
      {[](Rule& r) { r.version = 0; }, "valid"},
      {[](Rule& r) { r.version = -3; }, "valid"},
      {[](Rule& r) {
         r.condition_group.conditions = {condition(FieldKind::RequestHeader, ConditionOperator::Contains, "(")};
       },
       "valid"},
      {[](Rule& r) { r.actions = {action::Redirect{"/relative"}}; },
       "redirect target is not a well-formed absolute URL: /relative"},
      {[](Rule& r) { r.actions = {action::Redirect{"ftp://x.test/"}}; },
       "redirect target is not a well-formed absolute URL: ftp://x.test/"},
      {[](Rule& r) { r.actions = {action::Redirect{"HTTPS://x.test/"}}; }, "valid"},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{200, {}, "", {}}}, action::MockResponse{{599, {}, "", {}}}};
       },
       "valid"},
      // A mock is the final answer; an interim status would leave the client waiting for one.
      {[](Rule& r) { r.actions = {action::MockResponse{{100, {}, "", {}}}}; },
       "A mock cannot answer with an interim (1xx) status."},
      {[](Rule& r) { r.actions = {action::MockResponse{{199, {}, "", {}}}}; },
       "A mock cannot answer with an interim (1xx) status."},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{99, {}, "", {}}}};
       },
       "mock response status code 99 is out of the valid HTTP range (100-599)"},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{600, {}, "", {}}}};
       },
       "mock response status code 600 is out of the valid HTTP range "
       "(100-599)"},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{200, {{"X", "a\nb"}}, "", {}}}};
       },
       "header name or value must not contain CR, LF or NUL"},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{200, {}, "", "text/plain\r\nX: 1"}}};
       },
       "header name or value must not contain CR, LF or NUL"},
      {[](Rule& r) {
         r.actions = {action::ModifyRequestHeaders{{{HeaderOp::Kind::Delete, " ", ""}}}};
       },
       "header name must not be empty"},
      {[](Rule& r) {
         r.actions = {action::ModifyResponseHeaders{{{HeaderOp::Kind::Add, "X", ""}}}};
       },
       "valid"},
      {[](Rule& r) {
         r.actions = {action::ModifyResponseHeaders{{{HeaderOp::Kind::Add, "X", "a\rb"}}}};
       },
       "header name or value must not contain CR, LF or NUL"},
      // Header names a rule sets are HTTP field names: a token, nothing else.
      {[](Rule& r) {
         r.actions = {action::ModifyRequestHeaders{{{HeaderOp::Kind::Add, "Bad Name", "v"}}}};
       },
       "header name must be a valid HTTP field name"},
      {[](Rule& r) {
         r.actions = {action::ModifyResponseHeaders{{{HeaderOp::Kind::Replace, "X-A:b", "v"}}}};
       },
       "header name must be a valid HTTP field name"},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{200, {{"caf\xC3\xA9", "v"}}, "", {}}}};
       },
       "header name must be a valid HTTP field name"},
      {[](Rule& r) {
         r.actions = {action::MockResponse{{200, {{"X-A!#$%&'*+.^_`|~9", "any value: at all"}}, "", "text/plain; q=1"}}};
       },
       "valid"},
      {[](Rule& r) { r.actions = {action::Throttle{0}}; }, "throttle rate must be greater than zero"},
      {[](Rule& r) { r.actions = {action::Delay{0}}; }, "valid"},
      {[](Rule& r) {
         r.actions = {action::Block{}, action::ModifyRequestHeaders{{{HeaderOp::Kind::Add, "", "v"}}},
                      action::Throttle{0}};
       },
       "header name must not be empty"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto rule = valid();
    cases[i].change(rule);
    EXPECT_EQ(fault(rule), cases[i].message) << "case " << i;
  }
}

TEST(RuleValidation, InvalidRegexNamesTheFieldAndComesBeforeActions) {
  auto rule = valid();
  rule.condition_group.conditions = {condition(FieldKind::RequestHeader, ConditionOperator::Regex, "(a", "x-\"id\"")};
  rule.actions = {action::Redirect{"/relative"}};
  auto message = fault(rule);
  EXPECT_TRUE(message.starts_with("invalid regex in condition RequestHeader { name: \"x-\\\"id\\\"\" }: ")) << message;
  EXPECT_GT(message.size(), std::string("invalid regex in condition RequestHeader { name: "
                                        "\"x-\\\"id\\\"\" }: ")
                                .size());
}

}  // namespace
}  // namespace norvanta::rules
