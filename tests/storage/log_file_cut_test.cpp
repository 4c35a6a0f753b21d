#include "storage/log_file_cut.hpp"

#include "database_checks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace norvanta::storage {
namespace {

constexpr std::chrono::milliseconds kPatience{100};

struct Store {
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  std::filesystem::path log = dir.path() / "db.sqlite3-wal";
  std::unique_ptr<Connection> writer = must_open(path);
  std::unique_ptr<Connection> own = must_open(path);

  Store() {
    // Only the tests copy the log into the database.
    EXPECT_TRUE(writer->execute("PRAGMA wal_autocheckpoint = 0").has_value());
    EXPECT_TRUE(writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").has_value());
  }
};

TEST(LogFileCut, FindsTheLogCopiedInFullOnlyWithNothingLeftToCopyAndNoTransactionUnderWay) {
  Store store;
  ASSERT_TRUE(store.writer->execute("INSERT INTO t (b) VALUES (zeroblob(100000))").has_value());
  EXPECT_EQ(log_copied_in_full(*store.own), false) << "committed, not copied";

  ASSERT_EQ(sqlite3_wal_checkpoint_v2(store.own->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(log_copied_in_full(*store.own), true) << "copied";

  ASSERT_TRUE(store.writer->execute("BEGIN IMMEDIATE").has_value());
  EXPECT_EQ(log_copied_in_full(*store.own), false) << "a transaction under way";
  ASSERT_TRUE(store.writer->execute("ROLLBACK").has_value());
}

TEST(LogFileCut, NeverCutsIntoTheFramesInUseAndLosesNothing) {
  Store store;
  int pages = 0;
  sqlite3_wal_hook(store.writer->raw(), &log_pages_after_commit, &pages);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(store.writer->execute("INSERT INTO t (b) VALUES (randomblob(20000))").has_value());
  }
  // Frames of a transaction that rolled back, past those in use.
  ASSERT_TRUE(store.writer->set_page_cache_kib(1024).has_value());
  ASSERT_TRUE(store.writer->execute("BEGIN; INSERT INTO t (b) VALUES (zeroblob(8 * 1024 * 1024)); ROLLBACK").has_value());
  const auto in_use = 32 + static_cast<std::int64_t>(pages) * (4096 + 24);
  ASSERT_GT(static_cast<std::int64_t>(std::filesystem::file_size(store.log)), in_use + 4 * kMiB);

  // A chunk at a time, then nothing left to cut: the file ends where the frames in use end.
  const LogCutSizes sizes{0, 2 * kMiB};
  auto first = cut_log_file_once(*store.own, sizes, kPatience);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_TRUE(first->had_lock);
  EXPECT_EQ(first->bytes_before - first->bytes_after, sizes.chunk_bytes);
  EXPECT_EQ(first->floor_bytes, in_use);
  std::optional<LogCut> cut = *first;
  while (cut && !cut->finished()) {
    auto next = cut_log_file_once(*store.own, sizes, kPatience);
    ASSERT_TRUE(next.has_value()) << next.error().display();
    cut = *next;
  }
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(store.log)), in_use);

  testing::TempDir crash;
  auto recovered = open_as_after_a_crash(store.path, crash.path());
  EXPECT_EQ(integer(*recovered, "SELECT count(*) FROM t"), 20);
  EXPECT_TRUE(integrity_ok(*recovered));
  // The writer goes on after the frames in use, and another connection reads it all.
  ASSERT_TRUE(store.writer->execute("INSERT INTO t (b) VALUES (randomblob(20000))").has_value());
  auto reader = must_open(store.path);
  EXPECT_EQ(integer(*reader, "SELECT count(*) FROM t"), 21);
  EXPECT_EQ(integer(*reader, "SELECT sum(length(b)) FROM t"), 21 * 20000);
  EXPECT_TRUE(integrity_ok(*reader));
}

TEST(LogFileCut, WaitsNoLongerThanItsPatienceForTheWriteLock) {
  Store store;
  ASSERT_TRUE(store.writer->execute("BEGIN IMMEDIATE").has_value());
  auto cut = cut_log_file_once(*store.own, LogCutSizes{0, kMiB}, std::chrono::milliseconds(0));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_FALSE(cut->had_lock);
  EXPECT_FALSE(cut->finished());
  ASSERT_TRUE(store.writer->execute("ROLLBACK").has_value());
}

}  // namespace
}  // namespace norvanta::storage
