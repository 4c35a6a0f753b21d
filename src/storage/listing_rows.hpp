#pragma once
// The listing table `traffic_list` (one narrow row per request row, see the schema) covers the
// request rows up to its mark; its triggers keep those exact. Capture stores above the mark, and
// the capture writer brings the table, and the URL search index beside it, up to date in steps
// between its batches. This module does those steps and says how far behind they are.

#include "storage/database.hpp"

#include <cstdint>

namespace norvanta::storage {

// At least the number of request rows above the listing table's mark.
StorageResult<std::int64_t> count_listing_rows_above_mark(Connection& connection);

// Copies the (at most) `max_rows` oldest request rows above the mark into the listing table and
// raises the mark past them, in one transaction. Returns the number of rows copied.
StorageResult<std::int64_t> list_rows_above_mark_step(Connection& connection, std::int64_t max_rows);

// The larger of the two gaps: rows above the listing table's mark and above the URL index's.
StorageResult<std::int64_t> count_rows_behind_listing(Connection& connection);

// One step of each (at most `max_rows` rows each). Returns the larger number of rows indexed.
StorageResult<std::int64_t> catch_up_listing_step(Connection& connection, std::int64_t max_rows);

}  // namespace norvanta::storage
