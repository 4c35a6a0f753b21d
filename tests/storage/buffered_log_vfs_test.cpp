#include "storage/buffered_log_vfs.hpp"

#include "database_checks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace norvanta::storage {
namespace {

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

TEST(BufferedLogVfs, ATransactionRolledBackAfterSpillingNeverWritesOverLaterCommits) {
  // The spilled transaction's last frames wait in the layer's buffer when it rolls back; another
  // connection then commits over the same part of the log. Were the buffer written out later (at
  // the first connection's next read), it would overwrite those commits.
  testing::TempDir dir;
  testing::TempDir crash;
  const auto path = dir.path() / "db.sqlite3";
  auto spilling = must_open(path);
  auto other = must_open(path);
  ASSERT_TRUE(spilling->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").has_value());
  // Starts from an empty log, so that the rollback reads nothing back from it.
  ASSERT_TRUE(spilling->execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  ASSERT_TRUE(spilling->set_page_cache_kib(1024).has_value());
  ASSERT_TRUE(spilling->execute("BEGIN").has_value());
  ASSERT_TRUE(spilling->execute("INSERT INTO t (b) VALUES (zeroblob(2 * 1024 * 1024))").has_value());
  ASSERT_TRUE(spilling->execute("ROLLBACK").has_value());
  constexpr int kRows = 200;  // about 4 MB of log, over where the rolled-back frames were
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(other->execute("INSERT INTO t (b) VALUES (randomblob(20000))").has_value());
  }
  EXPECT_EQ(integer(*spilling, "SELECT count(*) FROM t"), kRows);
  EXPECT_TRUE(integrity_ok(*other));
  auto recovered = open_as_after_a_crash(path, crash.path());
  EXPECT_EQ(integer(*recovered, "SELECT count(*) FROM t"), kRows);
  EXPECT_TRUE(integrity_ok(*recovered));
}

}  // namespace
}  // namespace norvanta::storage
