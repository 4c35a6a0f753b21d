#pragma once
// The composer's three tables: history of sends (pruned to the history limit on every insert),
// saved requests and environments. Nested parts are stored as compact JSON text.
//
// Listings skip rows that cannot be read (a bad id, request or time) and stop quietly at a
// database failure while stepping; an unreadable tag list or variable list reads as empty.
// Deletes and updates that match no row give NotFound.

#include "composer/model.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::composer {

using storage::SharedDatabase;
using storage::StorageResult;

// Newest first, at most `limit` (a limit above 2^63-1 counts as 2^63-1: no limit).
StorageResult<std::vector<ComposerHistoryEntry>> list_composer_history_rows(const SharedDatabase& db, std::uint64_t limit);
// Inserts, then keeps only the newest `limit` rows, under one hold of the lock.
StorageResult<void> insert_composer_history(const SharedDatabase& db, const ComposerHistoryEntry& entry,
                                            std::uint64_t limit);
StorageResult<void> clear_composer_history_rows(const SharedDatabase& db);
StorageResult<void> delete_composer_history_row(const SharedDatabase& db, const Uuid& id);
// Whether a history row has this id (a send that used it was recorded).
StorageResult<bool> composer_history_has(const SharedDatabase& db, const Uuid& id);

// A saved request with its texts encoded for its row, which for a large body takes a while: made
// before the write, off the write queue.
struct SavedRequestRow {
  SavedRequest saved;
  std::string tags_json;
  std::string request_json;
};
// A new saved request: a new id and created = updated = now.
SavedRequestRow new_saved_request_row(std::string name, std::optional<std::string> description,
                                      std::vector<std::string> tags, ComposerRequest request);
// The row that rewrites `saved` (its `updated` is set as it is written).
SavedRequestRow saved_request_row(SavedRequest saved);
StorageResult<void> insert_saved_request_row(const SharedDatabase& db, const SavedRequestRow& row);
// Rewrites name, description, tags, request and `updated` (now); `created` stays.
StorageResult<void> update_saved_request_row(const SharedDatabase& db, const SavedRequestRow& row);
StorageResult<void> delete_saved_request_row(const SharedDatabase& db, const Uuid& id);
// Most recently updated first.
StorageResult<std::vector<SavedRequest>> list_saved_request_rows(const SharedDatabase& db);

// Inserts or replaces the name and variables of the row with its id.
StorageResult<void> upsert_environment_row(const SharedDatabase& db, const Environment& environment);
// By name, byte order.
StorageResult<std::vector<Environment>> list_environment_rows(const SharedDatabase& db);
StorageResult<void> delete_environment_row(const SharedDatabase& db, const Uuid& id);

}  // namespace norvanta::composer
