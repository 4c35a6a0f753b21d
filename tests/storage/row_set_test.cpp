// The in-memory set of row numbers and its SQL test `in_row_set`, on a real database file.

#include "storage/row_set.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

TEST(RowSetTest, HoldsEachRowOnceAndListsThemInOrder) {
  RowSet set;
  // The largest row number SQLite can give, and one far above the others, are held as well.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  for (const std::int64_t row : std::vector<std::int64_t>{kLargest, 64, 3, 0, 63, 3, 1'000'003, -1, 64, kFar, kLargest}) {
    set.add(row);
  }
  EXPECT_EQ(set.size(), 7u);
  EXPECT_EQ(set.json_array(), "[0,3,63,64,1000003,1099511627776,9223372036854775807]");
  for (const std::int64_t row : std::vector<std::int64_t>{0, 3, 63, 64, 1'000'003, kFar, kLargest}) {
    EXPECT_TRUE(set.contains(row)) << row;
  }
  for (const std::int64_t row : std::vector<std::int64_t>{-1, 1, 62, 65, 1'000'002, 1'000'004, kFar + 1, kLargest - 1,
                                                          std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(set.contains(row)) << row;
  }
  EXPECT_EQ(RowSet().json_array(), "[]");
}

std::vector<std::int64_t> rows_in_set(const SharedDatabase& db, std::string_view sql, const RowSet* set) {
  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().display();
  std::vector<std::int64_t> rows;
  if (!statement) return rows;
  if (set != nullptr) bind_row_set(*statement, 1, *set);
  while (statement->step().value_or(false)) rows.push_back(statement->column_int64(0));
  return rows;
}

// A statement keeps the rows the bound set holds; a parameter bound with anything else (or
// nothing) holds no row, and a text or real row number is never held.
TEST(RowSetTest, StatementsTestRowsAgainstTheBoundSet) {
  testing::TrafficDatabase t;
  t.exec("CREATE TABLE numbers (n)");
  t.exec("INSERT INTO numbers (rowid, n) VALUES (1, 1), (2, 2), (3, '3'), (4, 4.0), (5, 5), (70, 70)");
  RowSet set;
  for (const std::int64_t row : {2, 3, 4, 70, 71}) set.add(row);
  EXPECT_EQ(rows_in_set(t.db, "SELECT rowid FROM numbers WHERE in_row_set(?1, rowid) ORDER BY rowid", &set),
            (std::vector<std::int64_t>{2, 3, 4, 70}));
  EXPECT_EQ(rows_in_set(t.db, "SELECT rowid FROM numbers WHERE in_row_set(?1, n) ORDER BY rowid", &set),
            (std::vector<std::int64_t>{2, 70}));
  EXPECT_TRUE(rows_in_set(t.db, "SELECT rowid FROM numbers WHERE in_row_set(?1, rowid)", nullptr).empty());
  EXPECT_TRUE(rows_in_set(t.db, "SELECT rowid FROM numbers WHERE in_row_set(2, rowid)", nullptr).empty());
}

// Only the program's own statements may call it: a view or trigger in the file cannot.
TEST(RowSetTest, SchemaObjectsCannotCallIt) {
  testing::TrafficDatabase t;
  auto connection = t.db.lock();
  ASSERT_TRUE(connection->execute("CREATE TABLE numbers (n); CREATE VIEW held AS SELECT n FROM numbers "
                                  "WHERE in_row_set(NULL, n)").has_value());
  auto statement = connection->prepare("SELECT * FROM held");
  const bool refused = !statement || !statement->step().has_value();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace norvanta::storage
