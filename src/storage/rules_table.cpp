#include "storage/rules_table.hpp"

#include "core/time.hpp"

namespace norvanta::storage {
namespace {

constexpr std::string_view kRecordRuleHit =
    "UPDATE rules SET hit_count = hit_count + 1, last_matched_at = ?1 WHERE id = ?2";
constexpr std::string_view kCountRules = "SELECT COUNT(*), COALESCE(SUM(enabled != 0), 0) FROM rules";

}  // namespace

StorageResult<void> record_rule_hit(const SharedDatabase& database, const Uuid& rule_id) {
  return record_rule_hit(*database.lock(), rule_id);
}

StorageResult<void> record_rule_hit(Connection& connection, const Uuid& rule_id) {
  auto statement = connection.prepare(kRecordRuleHit);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, format_time_column(now_utc()));
  statement->bind(2, rule_id.to_string());
  return statement->run();
}

StorageResult<RuleCounts> count_rules(const SharedDatabase& database) {
  auto connection = database.read();
  auto statement = connection->prepare(kCountRules);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return RuleCounts{};
  auto non_negative = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  return RuleCounts{non_negative(statement->column_int64(0)), non_negative(statement->column_int64(1))};
}

}  // namespace norvanta::storage
