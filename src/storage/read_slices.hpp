#pragma once
// Reading many rows without keeping one snapshot of the store for the whole read: the rows of a key
// range are read in slices, in ascending key order, each slice on a read connection of its own that
// is given back before the next one is taken. No slice reads for longer than about a tenth of a
// second, so no snapshot keeps the write-ahead log from starting over for longer than that.
//
// The last key is fixed before the first slice (`last_key`), so rows added while the read runs are
// not read. As events are only ever added (with higher keys) or removed after being marked as
// deleted, the rows read together are those one read of the store as it was at the start would
// have found, less what is marked as deleted meanwhile. A row changed in place (a response that
// arrives) is read as it is when its slice reads it.
//
// Usage:
//   auto last = last_key(db, "SELECT max(rowid) FROM t");
//   read_in_slices(db, {"SELECT rowid, x FROM t WHERE x > ?1 AND rowid > :after AND rowid <= :upto "
//                       "ORDER BY rowid LIMIT :rows", 0, [&](Statement& s) { s.bind(1, min_x); }},
//                  **last, [&](const Statement& row) -> StorageResult<void> { ...; return {}; });

#include "storage/database.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

namespace norvanta::storage {

// One slice's statement. It returns its rows in ascending order of its key, an integer column that
// is unique among its rows, and names three parameters: `:after`, the key the slice starts after (exclusive),
// `:upto`, the last key of the whole read (inclusive), and `:rows`, the most rows one slice reads
// (for its LIMIT).
struct SliceQuery {
  std::string_view sql;
  // The key's column; a negative one counts from the last column (-1).
  int key_column = 0;
  // Binds the statement's other parameters; called once for every slice. May be empty.
  std::function<void(Statement&)> bind_others;
};

// How much one slice reads: it ends after `rows` rows or once it has read for `work`, whichever
// comes first (a slice always reads at least one row). The whole read ends after `total` rows.
struct SliceLimits {
  std::int64_t rows = 20000;
  std::chrono::milliseconds work{100};
  std::int64_t total = std::numeric_limits<std::int64_t>::max();
};

// Called for every row, in key order; a failure ends the read with it.
using SliceRow = std::function<StorageResult<void>(const Statement&)>;
// Called between two slices, when no snapshot is held; true ends the read there, without an error
// (the caller that stops knows why). May be empty.
using BetweenSlices = std::function<bool()>;

// The first column of `sql`'s first row as the last key of a read (none when there is no row or it is
// NULL), read as one short read.
StorageResult<std::optional<std::int64_t>> last_key(const SharedDatabase& db, std::string_view sql);

// Reads the rows of `query` with keys after `first_after` up to `upto` (inclusive), slice by slice,
// handing each to `row`, until `between` ends it; once the store's sliced reads are ended
// (SharedDatabase::end_sliced_reads) it fails before its next slice. The keys are read as they
// come: a slice resumes after the last key the previous one handed over.
StorageResult<void> read_in_slices(const SharedDatabase& db, const SliceQuery& query, std::int64_t upto,
                                   const SliceRow& row, SliceLimits limits = {},
                                   std::int64_t first_after = std::numeric_limits<std::int64_t>::min(),
                                   const BetweenSlices& between = {});

// While it lives, every sliced read on this thread reads at most `rows` rows a slice and calls
// `between` (when given) between two slices, whatever its caller asked: for tests, which show with
// it that the slices' size changes no result and that rows stored between slices are not read.
class SlicesOnThisThread {
 public:
  explicit SlicesOnThisThread(std::int64_t rows, std::function<void()> between = {});
  ~SlicesOnThisThread();
  SlicesOnThisThread(const SlicesOnThisThread&) = delete;
  SlicesOnThisThread& operator=(const SlicesOnThisThread&) = delete;

  const std::int64_t rows;
  const std::function<void()> between;

 private:
  const SlicesOnThisThread* outer_;
};

}  // namespace norvanta::storage
