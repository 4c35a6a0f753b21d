#include "rules/storage.hpp"

#include <gtest/gtest.h>

#include "rule_fixtures.hpp"
#include "storage/migrations.hpp"
#include "storage/rules_table.hpp"
#include "support/temp_dir.hpp"

namespace norvanta::rules {
namespace {

using namespace testing;

class RuleStorage : public ::testing::Test {
 protected:
  static storage::SharedDatabase open(const std::filesystem::path& dir) {
    auto connection = storage::Connection::open(dir / "norvanta.sqlite3");
    EXPECT_TRUE(connection);
    EXPECT_TRUE(storage::run_migrations(**connection));
    return storage::SharedDatabase(std::move(*connection));
  }
  Rule stored(std::string name, std::int32_t priority = 0) {
    auto rule = path_rule(std::move(name), "/x", {action::Delay{1}}, priority);
    EXPECT_TRUE(insert_rule(db, rule));
    return rule;
  }
  void exec(std::string_view sql) { ASSERT_TRUE(db.lock()->execute(sql)); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto rules = load_rules(db);
    for (const auto& r : *rules) out.push_back(r.name);
    return out;
  }

  norvanta::testing::TempDir dir;
  storage::SharedDatabase db = open(dir.path());
};

TEST_F(RuleStorage, InsertLoadsBackEqual) {
  EXPECT_TRUE(load_rules(db)->empty());
  auto rule = path_rule("full", "/api", {action::MockResponse{{201, {{"X", "1"}}, "body", "text/plain"}}}, -7,
                        MatchScope::Request);
  rule.description = "note";
  rule.hit_count = 5;
  rule.last_matched_at = *parse_time("2025-03-02T00:00:00.5Z");
  ASSERT_TRUE(insert_rule(db, rule));
  auto loaded = load_rule(db, rule.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, rule);
  EXPECT_EQ(load_rule(db, Uuid::random_v4()).error(), storage::StorageError::not_found());
}

TEST_F(RuleStorage, InvalidRulesAreNotWritten) {
  auto rule = path_rule(" ", "/x", {action::Block{}});
  auto inserted = insert_rule(db, rule);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().display(), "database error: rule name must not be empty");
  EXPECT_TRUE(load_rules(db)->empty());
}

TEST_F(RuleStorage, OrderIsPriorityThenIdText) {
  auto a = path_rule("a", "/x", {action::Block{}}, 1);
  auto b = path_rule("b", "/x", {action::Block{}}, 1);
  a.id = *Uuid::parse("00000000-0000-4000-8000-00000000000b");
  b.id = *Uuid::parse("00000000-0000-4000-8000-00000000000a");
  ASSERT_TRUE(insert_rule(db, a));
  ASSERT_TRUE(insert_rule(db, b));
  stored("top", 9);
  EXPECT_EQ(names(), (std::vector<std::string>{"top", "b", "a"}));
}

TEST_F(RuleStorage, UpdateKeepsCreationAndHits) {
  auto rule = stored("before");
  ASSERT_TRUE(storage::record_rule_hit(db, rule.id));
  auto changed = rule;
  changed.name = "after";
  changed.hit_count = 99;
  changed.created_at = *parse_time("2030-01-01T00:00:00Z");
  changed.last_matched_at.reset();
  ASSERT_TRUE(update_rule_row(db, changed));
  auto loaded = *load_rule(db, rule.id);
  EXPECT_EQ(loaded.name, "after");
  EXPECT_EQ(loaded.created_at, rule.created_at);
  EXPECT_EQ(loaded.hit_count, 1u);
  EXPECT_TRUE(loaded.last_matched_at);
  EXPECT_GT(loaded.updated_at, rule.updated_at);
}

TEST_F(RuleStorage, EnableReorderDeleteAndReset) {
  auto a = stored("a");
  auto b = stored("b");
  auto c = stored("c");
  ASSERT_TRUE(reorder_rule_priorities(db, {c.id, a.id, Uuid::random_v4(), b.id}));
  EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(load_rule(db, c.id)->priority, 4);
  EXPECT_EQ(load_rule(db, b.id)->priority, 1);
  ASSERT_TRUE(reorder_rule_priorities(db, {}));

  ASSERT_TRUE(update_rule_enabled(db, a.id, false));
  EXPECT_FALSE(load_rule(db, a.id)->enabled);
  ASSERT_TRUE(update_all_rules_enabled(db, false));
  auto all = load_rules(db);
  for (const auto& r : *all) EXPECT_FALSE(r.enabled);

  for (const auto& id : {a.id, b.id, b.id, c.id}) ASSERT_TRUE(storage::record_rule_hit(db, id));
  const auto updated_before = load_rule(db, b.id)->updated_at;
  ASSERT_TRUE(reset_rule_hit_counts(db, b.id));
  EXPECT_EQ(load_rule(db, b.id)->hit_count, 0u);
  EXPECT_EQ(load_rule(db, b.id)->updated_at, updated_before);
  EXPECT_EQ(load_rule(db, a.id)->hit_count, 1u);
  ASSERT_TRUE(reset_rule_hit_counts(db, std::nullopt));
  EXPECT_EQ(load_rule(db, c.id)->hit_count, 0u);
  EXPECT_FALSE(load_rule(db, c.id)->last_matched_at);

  ASSERT_TRUE(delete_rule_row(db, a.id));
  ASSERT_TRUE(delete_rule_row(db, a.id));
  ASSERT_TRUE(storage::record_rule_hit(db, a.id));
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(RuleStorage, Import) {
  auto existing = stored("existing");
  auto first = path_rule("first", "/x", {action::Block{}}, 3);
  first.id = existing.id;
  first.enabled = false;
  first.hit_count = 7;
  auto imported = import_rule_set(db, RuleSetExport{0, {first}});
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, 1u);
  auto rules = *load_rules(db);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "first");
  EXPECT_NE(rules[0].id, existing.id);
  EXPECT_FALSE(rules[0].enabled);
  EXPECT_EQ(rules[0].priority, 3);
  EXPECT_EQ(rules[0].hit_count, 0u);

  EXPECT_EQ(*import_rule_set(db, RuleSetExport{1, {}}), 0u);
  EXPECT_EQ(import_rule_set(db, RuleSetExport{2, {first}}).error().display(),
            "database error: unsupported rule export version: 2");
  auto blank = path_rule("", "/x", {action::Block{}});
  EXPECT_EQ(import_rule_set(db, RuleSetExport{1, {first, blank, first}}).error().display(),
            "database error: rule 2: rule name must not be empty");
  EXPECT_EQ(load_rules(db)->size(), 2u);
}

TEST_F(RuleStorage, DamagedRows) {
  auto rule = stored("r");
  exec(
      "UPDATE rules SET match_scope = 'request', created_at = 'yesterday', id "
      "= 'not-a-uuid'");
  auto loaded = load_rules(db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0].match_scope, MatchScope::Both);
  EXPECT_TRUE((*loaded)[0].id.is_nil());
  EXPECT_GT((*loaded)[0].created_at, rule.created_at);

  exec("UPDATE rules SET actions_json = '[{\"type\":\"BLOCK\"'");
  stored("fine");
  EXPECT_FALSE(load_rules(db));
}

}  // namespace
}  // namespace norvanta::rules
