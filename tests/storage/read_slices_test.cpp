#include "storage/read_slices.hpp"

#include "database_checks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEvenRowsSql =
    "SELECT rowid, x FROM t WHERE x % ?1 = 0 AND rowid > :after AND rowid <= :upto ORDER BY rowid LIMIT :rows";

// The query of every row (each x is a multiple of 1).
SliceQuery every_row() {
  return {kEvenRowsSql, 0, [](Statement& s) { s.bind(1, std::int64_t{1}); }};
}

struct Store {
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  SharedDatabase db{must_open(path)};

  explicit Store(int rows) {
    EXPECT_TRUE(db.lock()->execute("CREATE TABLE t (x INTEGER, filler BLOB)").has_value());
    if (rows == 0) return;
    EXPECT_TRUE(db.lock()
                    ->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(rows) + ") INSERT INTO t SELECT i, randomblob(500) FROM n")
                    .has_value());
  }

  std::int64_t last() {
    auto key = last_key(db, "SELECT max(rowid) FROM t");
    EXPECT_TRUE(key.has_value());
    return key && *key ? **key : 0;
  }

  // The x of every row the query reads, and how many times the read went from one slice to the next.
  struct Read {
    std::vector<std::int64_t> values;
    int gaps = 0;
  };
  Read read(SliceLimits limits, std::int64_t divisor = 1, const std::function<void()>& between = {}) {
    Read out;
    const std::int64_t upto = last();
    auto done = read_in_slices(
        db, {kEvenRowsSql, 0, [&](Statement& s) { s.bind(1, divisor); }}, upto,
        [&](const Statement& row) -> StorageResult<void> {
          out.values.push_back(row.column_int64(1));
          return {};
        },
        limits, std::numeric_limits<std::int64_t>::min(), [&] {
          ++out.gaps;
          if (between) between();
          return false;
        });
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text);
    return out;
  }

  // A TRUNCATE checkpoint on the shared connection that waits for no reader: whether it copied the
  // whole log and emptied the file, which a reader of an older snapshot prevents.
  bool log_cut_whole() {
    auto connection = db.lock();
    const LockPatience no_wait(*connection, 0ms);
    auto statement = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!statement || !statement->step().value_or(false)) return false;
    const bool busy = statement->column_int64(0) != 0;
    return !busy && std::filesystem::file_size(path.string() + "-wal") == 0;
  }
};

std::vector<std::int64_t> multiples(std::int64_t divisor, std::int64_t up_to) {
  std::vector<std::int64_t> out;
  for (std::int64_t x = divisor; x <= up_to; x += divisor) out.push_back(x);
  return out;
}

// The rows read are those of one read, in key order, whatever the slices' size.
TEST(ReadSlices, ResultIsTheSameForEverySliceSize) {
  Store store(100);
  struct Case {
    const char* name;
    SliceLimits limits;
    std::int64_t divisor;
    int gaps;
  };
  const Case cases[] = {
      {"one row a slice", {1, 10s}, 1, 99},
      {"a few rows a slice", {7, 10s}, 1, 14},
      {"all rows in one slice", {100, 10s}, 1, 0},
      {"more than all rows", {1000, 10s}, 1, 0},
      {"slices ended by their time", {1000, 0ms}, 1, 3},  // the clock is read every 32 rows
      {"a filter leaving gaps in the keys", {4, 10s}, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = store.read(c.limits, c.divisor);
    EXPECT_EQ(read.values, multiples(c.divisor, 100));
    EXPECT_EQ(read.gaps, c.gaps);
  }
}

// The key may be the last column; a read of at most N rows ends with the N-th, in any slice.
TEST(ReadSlices, KeyInTheLastColumnAndATotalLimit) {
  Store store(30);
  for (const std::int64_t total : {1, 7, 12, 30, 40}) {
    SCOPED_TRACE(total);
    std::vector<std::int64_t> values;
    auto done = read_in_slices(
        store.db, {"SELECT x, rowid FROM t WHERE rowid > :after AND rowid <= :upto ORDER BY rowid LIMIT :rows", -1, {}},
        store.last(),
        [&](const Statement& row) -> StorageResult<void> {
          values.push_back(row.column_int64(0));
          return {};
        },
        {6, 10s, total});
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(values, multiples(1, std::min<std::int64_t>(total, 30)));
  }
}

TEST(ReadSlices, RowsAddedDuringTheReadAreNotRead) {
  Store store(20);
  const auto read = store.read({5, 10s}, 1, [&] {
    ASSERT_TRUE(store.db.lock()->execute("INSERT INTO t (x) VALUES (1000)").has_value());
  });
  EXPECT_EQ(read.values, multiples(1, 20));
  EXPECT_EQ(read.gaps, 3);
  EXPECT_EQ(integer(*store.db.read(), "SELECT count(*) FROM t"), 23);
}

// Between two slices the read holds no snapshot: a write, and then a checkpoint that starts the log
// over, succeed while the read is still under way, every time.
TEST(ReadSlices, NoSnapshotIsHeldBetweenSlices) {
  Store store(60);
  int cuts = 0;
  const auto read = store.read({6, 10s}, 1, [&] {
    ASSERT_TRUE(store.db.lock()->execute("INSERT INTO t (x) VALUES (-1)").has_value());
    if (store.log_cut_whole()) ++cuts;
  });
  EXPECT_EQ(read.values, multiples(1, 60));
  EXPECT_EQ(read.gaps, 9);
  EXPECT_EQ(cuts, 9);
}

// A read asked to stop between two slices ends there without an error, having read whole slices.
TEST(ReadSlices, ReadStopsBetweenSlicesWhenAsked) {
  Store store(20);
  std::vector<std::int64_t> values;
  int gaps = 0;
  auto done = read_in_slices(
      store.db, every_row(), store.last(),
      [&](const Statement& row) -> StorageResult<void> {
        values.push_back(row.column_int64(1));
        return {};
      },
      {5, 10s}, std::numeric_limits<std::int64_t>::min(), [&] { return ++gaps == 2; });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(values, multiples(1, 10));
}

// Once the program stops, a read still under way fails before its next slice: what it read so far
// is never taken for the whole.
TEST(ReadSlices, AReadUnderWayFailsAtItsNextSliceOnceSlicedReadsAreEnded) {
  Store store(20);
  int rows = 0;
  auto ended = read_in_slices(
      store.db, every_row(), store.last(),
      [&](const Statement&) -> StorageResult<void> {
        if (++rows == 3) store.db.end_sliced_reads();
        return {};
      },
      {5, 10s});
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(rows, 5);
  EXPECT_FALSE(read_in_slices(store.db, every_row(),
                              store.last(), [](const Statement&) -> StorageResult<void> { return {}; })
                   .has_value());
}

TEST(ReadSlices, EmptyTableHasNoLastKeyAndReadsNothing) {
  Store store(0);
  auto key = last_key(store.db, "SELECT max(rowid) FROM t");
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->has_value());
  const auto read = store.read({5, 10s});
  EXPECT_TRUE(read.values.empty());
}

TEST(ReadSlices, FailuresEndTheRead) {
  Store store(10);
  int rows = 0;
  // A failing row ends the read with its error; no row after it is handed over.
  auto failed = read_in_slices(
      store.db, every_row(), store.last(),
      [&](const Statement&) -> StorageResult<void> {
        if (++rows == 4) return std::unexpected(StorageError::database("row refused"));
        return {};
      },
      {2, 10s});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "row refused");
  EXPECT_EQ(rows, 4);

  // A statement without the slice's parameters, or whose key is not an integer, is refused.
  const std::string_view broken[] = {
      "SELECT rowid FROM t WHERE rowid > :after ORDER BY rowid LIMIT :rows",
      "SELECT 'k' || rowid FROM t WHERE rowid > :after AND rowid <= :upto ORDER BY rowid LIMIT :rows",
  };
  for (const auto sql : broken) {
    SCOPED_TRACE(sql);
    auto refused = read_in_slices(store.db, {sql, 0, {}}, store.last(),
                                  [](const Statement&) -> StorageResult<void> { return {}; });
    EXPECT_FALSE(refused.has_value());
  }
}

}  // namespace
}  // namespace norvanta::storage
