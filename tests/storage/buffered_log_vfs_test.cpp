#include "storage/buffered_log_vfs.hpp"
#include "storage/database.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace norvanta::storage {
namespace {

std::unique_ptr<Connection> must_open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

std::int64_t integer(Connection& conn, std::string_view sql) {
  auto statement = conn.prepare(sql);
  if (!statement || !statement->step().value_or(false)) throw std::runtime_error("query failed");
  return statement->column_int64(0);
}

// The log's length in pages after the last commit, as SQLite reports it.
int log_pages_after_commit(void* pages, sqlite3*, const char*, int count) {
  *static_cast<int*>(pages) = count;
  return SQLITE_OK;
}

TEST(BufferedLogVfs, EveryCommitIsInTheLogFileWhenItReturnsAndOtherConnectionsReadIt) {
  // Commits of one small row, of pages beyond one buffer's worth, and of one large value that
  // spills out of the page cache in the middle of its transaction.
  const struct {
    const char* name;
    const char* insert;
  } cases[] = {
      {"one page", "INSERT INTO t (b) VALUES (zeroblob(10))"},
      {"forty pages", "INSERT INTO t (b) VALUES (zeroblob(40 * 4096))"},
      {"twelve megabytes", "INSERT INTO t (b) VALUES (zeroblob(12 * 1024 * 1024))"},
  };
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  auto writer = must_open(path);
  auto reader = must_open(path);
  ASSERT_TRUE(writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").has_value());
  int pages = 0;
  sqlite3_wal_hook(writer->raw(), &log_pages_after_commit, &pages);
  std::int64_t rows = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(writer->execute(c.insert).has_value());
      ++rows;
      // Header, then a 24-byte header and a 4 KiB page per frame: nothing left in a buffer.
      EXPECT_EQ(std::filesystem::file_size(dir.path() / "db.sqlite3-wal"), 32u + pages * (24u + 4096u));
      EXPECT_EQ(integer(*reader, "SELECT count(*) FROM t"), rows);
    }
  }
  EXPECT_EQ(integer(*reader, "SELECT sum(length(b)) FROM t"), 3 * (10 + 40 * 4096 + 12 * 1024 * 1024));
  EXPECT_EQ(integer(*reader, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

TEST(BufferedLogVfs, ARolledBackTransactionLeavesTheStoreAsItWas) {
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  auto writer = must_open(path);
  ASSERT_TRUE(writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").has_value());
  ASSERT_TRUE(writer->execute("INSERT INTO t (b) VALUES (zeroblob(100))").has_value());
  ASSERT_TRUE(writer->execute("BEGIN").has_value());
  // Large enough that pages leave the cache for the log before the end of the transaction.
  ASSERT_TRUE(writer->execute("INSERT INTO t (b) VALUES (zeroblob(40 * 1024 * 1024))").has_value());
  ASSERT_TRUE(writer->execute("ROLLBACK").has_value());
  auto reader = must_open(path);
  EXPECT_EQ(integer(*reader, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(integer(*writer, "SELECT count(*) FROM t"), 1);
  ASSERT_TRUE(writer->execute("INSERT INTO t (b) VALUES (zeroblob(5000))").has_value());
  EXPECT_EQ(integer(*reader, "SELECT sum(length(b)) FROM t"), 5100);
}

}  // namespace
}  // namespace norvanta::storage
