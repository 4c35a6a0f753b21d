#pragma once
// What the traffic side needs of the rules table: the capture sink counts a rule's hits, and the
// diagnostics count the stored rules. Kept here so that neither depends on the rules subsystem.

#include "core/uuid.hpp"
#include "storage/database.hpp"

#include <cstdint>

namespace norvanta::storage {

// hit_count + 1 and last_matched_at = now; an id that names no rule changes nothing.
StorageResult<void> record_rule_hit(const SharedDatabase& database, const Uuid& rule_id);
// The same on a connection the caller has locked (inside the caller's transaction, if any).
StorageResult<void> record_rule_hit(Connection& connection, const Uuid& rule_id);

struct RuleCounts {
  std::uint64_t total = 0;
  std::uint64_t enabled = 0;
};
StorageResult<RuleCounts> count_rules(const SharedDatabase& database);

}  // namespace norvanta::storage
