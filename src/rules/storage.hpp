#pragma once
// The rules repository: one row of the `rules` table per rule, and the
// operations that load, insert, update, enable, reorder, delete and import
// rules and reset their hit counts (the capture sink counts hits through
// storage/rules_table.hpp). The in-memory engine is never touched here: callers
// that change rules reload it themselves.
//
// Each operation takes the database lock once; validation runs before the lock
// is taken. Times are stored as RFC 3339 text; the condition group and the
// action list as compact JSON text.

#include <cstdint>
#include <optional>
#include <vector>

#include "rules/rule_model.hpp"
#include "storage/database.hpp"

namespace norvanta::rules {

using storage::SharedDatabase;
using storage::StorageResult;

// Priority descending, then id ascending. One unreadable row fails the whole
// load.
StorageResult<std::vector<Rule>> load_rules(const SharedDatabase& db);
// NotFound when no row has the id.
StorageResult<Rule> load_rule(const SharedDatabase& db, const Uuid& id);
// Validates, then stores the rule's fields exactly as given.
StorageResult<void> insert_rule(const SharedDatabase& db, const Rule& rule);
// Validates, then writes every field but created_at, hit_count and
// last_matched_at; updated_at becomes now. An id without a row changes nothing.
StorageResult<void> update_rule_row(const SharedDatabase& db, const Rule& rule);
StorageResult<void> update_rule_enabled(const SharedDatabase& db, const Uuid& id, bool enabled);
StorageResult<void> update_all_rules_enabled(const SharedDatabase& db, bool enabled);
StorageResult<void> delete_rule_row(const SharedDatabase& db, const Uuid& id);
// One rule's hit count and last match, or every rule's when no id is given.
StorageResult<void> reset_rule_hit_counts(const SharedDatabase& db, const std::optional<Uuid>& id);
// In one transaction: the id at position i of n gets priority n - i.
StorageResult<void> reorder_rule_priorities(const SharedDatabase& db, const std::vector<Uuid>& ordered_ids);
// Refuses versions above 1 and invalid rules before writing; then stores every
// rule with a fresh id, fresh times and no hits, all in one transaction. The
// result is the number stored.
StorageResult<std::uint64_t> import_rule_set(const SharedDatabase& db, RuleSetExport set);

}  // namespace norvanta::rules
