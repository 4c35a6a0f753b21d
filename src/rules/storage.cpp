#include "rules/storage.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/time.hpp"
#include "rules/rule_json.hpp"
#include "rules/rule_set_file.hpp"
#include "rules/validation.hpp"
#include "storage/sql_integer.hpp"

namespace norvanta::rules {
namespace {

using storage::Connection;
using storage::Statement;
using storage::StorageError;

constexpr std::string_view kLoadRules = "SELECT * FROM rules ORDER BY priority DESC, id ASC";
constexpr std::string_view kLoadRule = "SELECT * FROM rules WHERE id = ?1";
constexpr std::string_view kInsertRule =
    "INSERT INTO rules (id, name, description, enabled, priority, match_scope, "
    "condition_group_json,\n"
    "            actions_json, created_at, updated_at, hit_count, "
    "last_matched_at, version)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kUpdateRule =
    "UPDATE rules SET name = ?1, description = ?2, enabled = ?3, priority = "
    "?4, match_scope = ?5,\n"
    "                condition_group_json = ?6, actions_json = ?7, updated_at "
    "= ?8, version = ?9\n"
    "             WHERE id = ?10";
constexpr std::string_view kUpdateEnabled = "UPDATE rules SET enabled = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kUpdateAllEnabled = "UPDATE rules SET enabled = ?1, updated_at = ?2";
constexpr std::string_view kDeleteRule = "DELETE FROM rules WHERE id = ?1";
constexpr std::string_view kResetHits = "UPDATE rules SET hit_count = 0, last_matched_at = NULL WHERE id = ?1";
constexpr std::string_view kResetAllHits = "UPDATE rules SET hit_count = 0, last_matched_at = NULL";
constexpr std::string_view kReorder = "UPDATE rules SET priority = ?1, updated_at = ?2 WHERE id = ?3";

std::string now_text() { return format_time_column(now_utc()); }

StorageError invalid(const RuleValidationError& error) {
  return StorageError::database(fmt_rule_validation_error(error));
}

MatchScope scope_from_text(std::string_view text) {
  if (text == "REQUEST") return MatchScope::Request;
  if (text == "RESPONSE") return MatchScope::Response;
  return MatchScope::Both;
}

StorageResult<Rule> rule_from_row(const Statement& row) {
  auto column = [&](std::string_view name) { return row.column_index(name); };
  auto text_column = [&](std::string_view name) -> StorageResult<std::string> {
    int i = column(name);
    if (i < 0 || row.column_type(i) != 3 /* SQLITE_TEXT */) {
      return std::unexpected(StorageError::database(fmt::format("invalid column type for column {}", name)));
    }
    return row.column_text(i);
  };
  auto int_column = [&](std::string_view name) -> StorageResult<std::int64_t> {
    int i = column(name);
    if (i < 0 || row.column_type(i) != 1 /* SQLITE_INTEGER */) {
      return std::unexpected(StorageError::database(fmt::format("invalid column type for column {}", name)));
    }
    return row.column_int64(i);
  };
  auto id = text_column("id");
  auto group_text = text_column("condition_group_json");
  auto actions = text_column("actions_json");
  auto scope = text_column("match_scope");
  auto created = text_column("created_at");
  auto updated = text_column("updated_at");
  auto name = text_column("name");
  for (auto* r : {&id, &group_text, &actions, &scope, &created, &updated, &name}) {
    if (!*r) return std::unexpected(r->error());
  }
  auto group = read_condition_group_text(*group_text);
  if (!group)
    return std::unexpected(StorageError::database("conversion error for condition_group_json: " + group.error()));
  auto action_list = read_actions_text(*actions);
  if (!action_list)
    return std::unexpected(StorageError::database("conversion error for actions_json: " + action_list.error()));
  auto enabled = int_column("enabled");
  auto priority = int_column("priority");
  auto hits = int_column("hit_count");
  auto version = int_column("version");
  for (auto* r : {&enabled, &priority, &hits, &version}) {
    if (!*r) return std::unexpected(r->error());
  }
  if (*priority < std::numeric_limits<std::int32_t>::min() || *priority > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(StorageError::database(fmt::format("priority {} is out of range", *priority)));
  }
  Rule rule;
  rule.id = uuid_or_nil(*id);
  rule.name = std::move(*name);
  int description = column("description");
  if (description >= 0) rule.description = row.column_optional_text(description);
  rule.enabled = *enabled != 0;
  rule.priority = static_cast<std::int32_t>(*priority);
  rule.match_scope = scope_from_text(*scope);
  rule.condition_group = std::move(*group);
  rule.actions = std::move(*action_list);
  rule.created_at = parse_timestamp_or_now(*created);
  rule.updated_at = parse_timestamp_or_now(*updated);
  rule.hit_count = static_cast<std::uint64_t>(*hits);
  int last = column("last_matched_at");
  if (last >= 0 && !row.column_is_null(last)) rule.last_matched_at = parse_timestamp_or_now(row.column_text(last));
  rule.version = *version;
  return rule;
}

StorageResult<void> insert_rule_row(Connection& connection, const Rule& rule) {
  auto statement = connection.prepare(kInsertRule);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, rule.id.to_string());
  statement->bind(2, rule.name);
  statement->bind(3, rule.description);
  statement->bind(4, rule.enabled);
  statement->bind(5, static_cast<std::int64_t>(rule.priority));
  statement->bind(6, token(rule.match_scope));
  statement->bind(7, condition_group_text(rule.condition_group));
  statement->bind(8, actions_text(rule.actions));
  statement->bind(9, format_time_column(rule.created_at));
  statement->bind(10, format_time_column(rule.updated_at));
  statement->bind(11, storage::sql_integer(rule.hit_count));
  if (rule.last_matched_at)
    statement->bind(12, format_time_column(*rule.last_matched_at));
  else
    statement->bind_null(12);
  statement->bind(13, rule.version);
  return statement->run();
}

// One statement binding its parameters through `bind`.
template <class Bind>
StorageResult<void> run_one(const SharedDatabase& db, std::string_view sql, Bind&& bind) {
  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  bind(*statement);
  return statement->run();
}

}  // namespace

StorageResult<std::vector<Rule>> load_rules(const SharedDatabase& db) {
  auto connection = db.read();
  auto statement = connection->prepare(kLoadRules);
  if (!statement) return std::unexpected(statement.error());
  std::vector<Rule> rules;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    auto rule = rule_from_row(*statement);
    if (!rule) return std::unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

StorageResult<Rule> load_rule(const SharedDatabase& db, const Uuid& id) {
  auto connection = db.read();
  auto statement = connection->prepare(kLoadRule);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, id.to_string());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(StorageError::not_found());
  return rule_from_row(*statement);
}

StorageResult<void> insert_rule(const SharedDatabase& db, const Rule& rule) {
  if (auto fault = validate_rule(rule)) return std::unexpected(invalid(*fault));
  auto connection = db.lock();
  return insert_rule_row(*connection, rule);
}

StorageResult<void> update_rule_row(const SharedDatabase& db, const Rule& rule) {
  if (auto fault = validate_rule(rule)) return std::unexpected(invalid(*fault));
  return run_one(db, kUpdateRule, [&](Statement& s) {
    s.bind(1, rule.name);
    s.bind(2, rule.description);
    s.bind(3, rule.enabled);
    s.bind(4, static_cast<std::int64_t>(rule.priority));
    s.bind(5, token(rule.match_scope));
    s.bind(6, condition_group_text(rule.condition_group));
    s.bind(7, actions_text(rule.actions));
    s.bind(8, now_text());
    s.bind(9, rule.version);
    s.bind(10, rule.id.to_string());
  });
}

StorageResult<void> update_rule_enabled(const SharedDatabase& db, const Uuid& id, bool enabled) {
  return run_one(db, kUpdateEnabled, [&](Statement& s) {
    s.bind(1, enabled);
    s.bind(2, now_text());
    s.bind(3, id.to_string());
  });
}

StorageResult<void> update_all_rules_enabled(const SharedDatabase& db, bool enabled) {
  return run_one(db, kUpdateAllEnabled, [&](Statement& s) {
    s.bind(1, enabled);
    s.bind(2, now_text());
  });
}

StorageResult<void> delete_rule_row(const SharedDatabase& db, const Uuid& id) {
  return run_one(db, kDeleteRule, [&](Statement& s) { s.bind(1, id.to_string()); });
}

StorageResult<void> reset_rule_hit_counts(const SharedDatabase& db, const std::optional<Uuid>& id) {
  if (!id) return run_one(db, kResetAllHits, [](Statement&) {});
  return run_one(db, kResetHits, [&](Statement& s) { s.bind(1, id->to_string()); });
}

StorageResult<void> reorder_rule_priorities(const SharedDatabase& db, const std::vector<Uuid>& ordered_ids) {
  auto connection = db.lock();
  return connection->in_write_transaction([&]() -> StorageResult<void> {
    const auto n = static_cast<std::int64_t>(ordered_ids.size());
    for (std::int64_t i = 0; i < n; ++i) {
      auto statement = connection->prepare(kReorder);
      if (!statement) return std::unexpected(statement.error());
      statement->bind(1, static_cast<std::int64_t>(static_cast<std::int32_t>(n - i)));
      statement->bind(2, now_text());
      statement->bind(3, ordered_ids[static_cast<std::size_t>(i)].to_string());
      if (auto ran = statement->run(); !ran) return ran;
    }
    return {};
  });
}

StorageResult<std::uint64_t> import_rule_set(const SharedDatabase& db, RuleSetExport set) {
  if (auto fault = rule_set_fault(set)) return std::unexpected(StorageError::database(std::move(*fault)));
  auto connection = db.lock();
  auto stored = connection->in_write_transaction([&]() -> StorageResult<void> {
    for (const auto& imported : set.rules) {
      Rule rule = imported;
      rule.id = Uuid::random_v4();
      rule.created_at = now_utc();
      rule.updated_at = now_utc();
      rule.hit_count = 0;
      rule.last_matched_at.reset();
      if (auto inserted = insert_rule_row(*connection, rule); !inserted) return inserted;
    }
    return {};
  });
  if (!stored) return std::unexpected(stored.error());
  return static_cast<std::uint64_t>(set.rules.size());
}

}  // namespace norvanta::rules
