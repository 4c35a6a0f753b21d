#include "rules/rule_set_file.hpp"

#include <gtest/gtest.h>

#include "rule_fixtures.hpp"
#include "rules/rule_json.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;

Json file_rule(std::string name) {
  return rule_json<Json>(path_rule(std::move(name), "/x", {action::Block{}}));
}

Json file_of(Json rules) { return Json{{"version", 1}, {"rules", std::move(rules)}}; }

// A refused file names the rule at fault by its place and, when it has one, its name.
TEST(RuleSetFile, ReadingFaultsArePlaced) {
  auto no_id = file_rule("Slow API");
  no_id.erase("id");
  auto no_name = file_rule("x");
  no_name.erase("name");
  auto bad_priority = file_rule("Ranked");
  bad_priority["priority"] = "high";
  const struct {
    Json file;
    std::string fault;
  } cases[] = {
      {file_of(Json::array({file_rule("a"), no_id})), "rule 2 (\"Slow API\"): missing field `id`"},
      {file_of(Json::array({no_name})), "rule 1: missing field `name`"},
      {file_of(Json::array({bad_priority})), "rule 1 (\"Ranked\"): invalid type: string \"high\", expected i32"},
      {file_of(Json::array({"BLOCK"})), "rule 1: invalid type: string \"BLOCK\", expected struct Rule"},
      {Json{{"version", 1}}, "missing field `rules`"},
      {Json{{"version", 1}, {"rules", 3}}, "invalid type: integer `3`, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_rule_set_file(c.file);
    ASSERT_FALSE(read) << c.file.dump();
    EXPECT_EQ(read.error(), c.fault) << c.file.dump();
  }
  auto good = read_rule_set_file(file_of(Json::array({file_rule("a"), file_rule("b")})));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->rules.size(), 2u);
}

TEST(RuleSetFile, TheFirstRuleThatCannotBeStoredIsNamed) {
  auto valid = path_rule("ok", "/x", {action::Block{}});
  auto interim = path_rule("Early hints", "/x", {action::MockResponse{{103, {}, "", {}}}});
  auto blank = path_rule(" ", "/x", {action::Block{}});
  EXPECT_EQ(rule_set_fault(RuleSetExport{1, {valid, interim, blank}}),
            "rule 2 (\"Early hints\"): A mock cannot answer with an interim (1xx) status.");
  EXPECT_EQ(rule_set_fault(RuleSetExport{1, {valid, blank}}), "rule 2 (\" \"): rule name must not be empty");
  EXPECT_EQ(rule_set_fault(RuleSetExport{2, {valid}}), "unsupported rule export version: 2");
  EXPECT_EQ(rule_set_fault(RuleSetExport{0, {valid}}), std::nullopt);
}

}  // namespace
}  // namespace norvanta::rules
