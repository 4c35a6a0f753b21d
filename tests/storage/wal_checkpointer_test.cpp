#include "storage/wal_checkpointer.hpp"

#include "database_checks.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace norvanta::storage {
namespace {

TEST(WalCheckpointer, CheckpointsOnItsOwnThreadOnceACommitPassesTheThreshold) {
  const struct {
    const char* name;
    int threshold_pages;
    bool checkpointed;
  } cases[] = {
      {"past the threshold", 1, true},
      // Past SQLite's own automatic threshold (1000 pages): the commit itself copies nothing.
      {"under the threshold", 1000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "db.sqlite3";
    auto writer = must_open(path);
    ASSERT_TRUE(writer->execute("CREATE TABLE t (b BLOB)").has_value());
    auto checkpointer = WalCheckpointer::start(path, *writer, c.threshold_pages);
    ASSERT_TRUE(checkpointer.has_value()) << checkpointer.error();
    const auto before = (*checkpointer)->checkpoints_run();
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (zeroblob(6 * 1024 * 1024))").has_value());
    if (c.checkpointed) {
      EXPECT_TRUE(norvanta::testing::eventually([&] { return (*checkpointer)->checkpoints_run() > before; }));
      // The blob reached the database file itself.
      EXPECT_GT(std::filesystem::file_size(path), 6u * 1024 * 1024);
    } else {
      checkpointer->reset();  // nothing pending can run any more
      // Read from the writer's own connection without checkpointing: the log is still all there.
      auto stmt = writer->prepare("SELECT count(*) FROM t");
      ASSERT_TRUE(stmt.has_value());
      ASSERT_TRUE(stmt->step().value_or(false));
      EXPECT_GT(std::filesystem::file_size(dir.path() / "db.sqlite3-wal"), 6u * 1024 * 1024);
      EXPECT_LT(std::filesystem::file_size(path), 1u * 1024 * 1024);
    }
  }
}

TEST(WalCheckpointer, KeepsTheLogBoundedUnderCommitsBackToBack) {
  // A writer that never pauses between transactions: passive checkpoints alone never see the
  // moment when every frame is copied, so the log would hold everything ever written.
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  auto writer = must_open(path);
  ASSERT_TRUE(writer->execute("CREATE TABLE t (b BLOB)").has_value());
  constexpr int kLimitPages = 400;
  auto checkpointer = WalCheckpointer::start(path, *writer, 50, kLimitPages);
  ASSERT_TRUE(checkpointer.has_value()) << checkpointer.error();
  constexpr int kCommits = 3000;  // 8 KiB each: about 24 MiB through the log
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (zeroblob(8192))").has_value());
    (*checkpointer)->between_transactions();
  }
  const auto frame_bytes = 4096u + 24u;
  EXPECT_LT(std::filesystem::file_size(dir.path() / "db.sqlite3-wal"), 2u * kLimitPages * frame_bytes);
  // Nothing was lost on the way.
  auto count = writer->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(count->column_int64(0), kCommits);
}

// A database whose log the test grows, and a directory for a copy of it as a crash leaves it.
struct LongLogStore {
  testing::TempDir dir;
  testing::TempDir crash;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  std::filesystem::path log = dir.path() / "db.sqlite3-wal";
  std::unique_ptr<Connection> writer = must_open(path);
};

TEST(WalCheckpointer, CutsALongLogFileBackInChunksOnceCommitsPause) {
  // The writer's own commits never cut the file back, and the checkpointer's thread frees it a
  // chunk at a time once the load has paused. Each of the commits that grew the log changed the
  // same row, so a log header that outlived the cut would make recovery take an older state of it.
  LongLogStore store;
  const auto& path = store.path;
  const auto& log = store.log;
  auto& writer = store.writer;
  ASSERT_TRUE(writer->execute("CREATE TABLE t (b BLOB); CREATE TABLE latest (n INTEGER); INSERT INTO latest VALUES (0)")
                  .has_value());
  const LogCutSizes sizes{1 * kMiB, 256 * 1024};
  auto checkpointer =
      WalCheckpointer::start(path, *writer, 1000000, WalCheckpointer::kDefaultLimitPages, std::chrono::milliseconds(100), sizes);
  ASSERT_TRUE(checkpointer.has_value()) << checkpointer.error();
  constexpr int kCommits = 60;  // about 6 MiB of log
  for (int i = 1; i <= kCommits; ++i) {
    ASSERT_TRUE(writer->execute("BEGIN; INSERT INTO t VALUES (zeroblob(100 * 1024)); UPDATE latest SET n = n + 1; COMMIT")
                    .has_value());
  }
  EXPECT_GT(std::filesystem::file_size(log), 6u * kMiB);
  EXPECT_TRUE(norvanta::testing::eventually_while_moving([&] { return (*checkpointer)->logs_truncated() > 0; },
                                                         [&] { return std::filesystem::file_size(log); }));
  EXPECT_LE(std::filesystem::file_size(log), static_cast<std::uintmax_t>(sizes.kept_bytes));
  EXPECT_GT((*checkpointer)->log_chunks_cut(), 1u);
  // Everything reached the database file, and a crash now loses nothing.
  EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kCommits * 100 * 1024));
  {
    auto recovered = open_as_after_a_crash(path, store.crash.path());
    EXPECT_EQ(integer(*recovered, "SELECT n FROM latest"), kCommits);
    EXPECT_EQ(integer(*recovered, "SELECT count(*) FROM t"), kCommits);
    EXPECT_TRUE(integrity_ok(*recovered));
  }
  // The writer goes on as before.
  ASSERT_TRUE(writer->execute("UPDATE latest SET n = n + 1").has_value());
  EXPECT_EQ(integer(*writer, "SELECT n FROM latest"), kCommits + 1);
  EXPECT_EQ(integer(*writer, "SELECT sum(length(b)) FROM t"), kCommits * 100 * 1024);
  EXPECT_TRUE(integrity_ok(*writer));
}

TEST(WalCheckpointer, WritersAndAReaderGoOnWhileTheLogFileIsCutBack) {
  LongLogStore store;
  const auto& path = store.path;
  const auto& log = store.log;
  auto& writer = store.writer;
  ASSERT_TRUE(writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").has_value());
  const LogCutSizes sizes{2 * kMiB, 128 * 1024};
  auto started =
      WalCheckpointer::start(path, *writer, 50, WalCheckpointer::kDefaultLimitPages, std::chrono::milliseconds(100), sizes);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& checkpointer = **started;
  ASSERT_TRUE(writer->execute("INSERT INTO t (b) VALUES (zeroblob(12 * 1024 * 1024))").has_value());
  const auto chunks = [&] { return checkpointer.log_chunks_cut(); };
  ASSERT_TRUE(norvanta::testing::eventually([&] { return chunks() > 0; }));

  // Small commits, one after another, until the file is back to the kept size (or for a while).
  std::atomic<std::int64_t> rows = 1;
  std::atomic<bool> writing = true;
  std::string failure;
  std::thread committing([&] {
    for (int i = 0; i < 5000 && checkpointer.logs_truncated() == 0; ++i) {
      if (auto done = writer->execute("INSERT INTO t (b) VALUES (randomblob(300))"); !done) {
        failure = done.error().display();
        break;
      }
      ++rows;
      checkpointer.between_transactions();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writing = false;
  });

  // A reader takes its snapshot while the cut goes on and reads it whole again after more chunks.
  ASSERT_TRUE(norvanta::testing::eventually([&] { return rows > 5 || !writing; }));
  auto reader = must_open(path);
  ASSERT_TRUE(reader->execute("BEGIN").has_value());
  const auto seen = integer(*reader, "SELECT count(*) FROM t");
  const auto bytes = integer(*reader, "SELECT sum(length(b)) FROM t");
  const auto chunks_then = chunks();
  EXPECT_TRUE(norvanta::testing::eventually_while_moving([&] { return chunks() >= chunks_then + 3 || !writing; },
                                                         [&] { return rows.load(); }));
  EXPECT_EQ(integer(*reader, "SELECT count(*) FROM t"), seen);
  EXPECT_EQ(integer(*reader, "SELECT sum(length(b)) FROM t"), bytes);
  EXPECT_TRUE(integrity_ok(*reader));
  ASSERT_TRUE(reader->execute("COMMIT").has_value());

  committing.join();
  EXPECT_EQ(failure, "");
  EXPECT_GT(rows, 5);
  // Once the commits have stopped, a cut that ended at frames in use past the kept size is taken up
  // again after the next quiet period.
  EXPECT_TRUE(norvanta::testing::eventually_while_moving([&] { return checkpointer.logs_truncated() > 0; },
                                                         [&] { return std::filesystem::file_size(log); }));
  EXPECT_LE(std::filesystem::file_size(log), static_cast<std::uintmax_t>(sizes.kept_bytes));
  EXPECT_EQ(integer(*writer, "SELECT count(*) FROM t"), rows);
  EXPECT_TRUE(integrity_ok(*writer));
  {
    auto recovered = open_as_after_a_crash(path, store.crash.path());
    EXPECT_EQ(integer(*recovered, "SELECT count(*) FROM t"), rows);
    EXPECT_TRUE(integrity_ok(*recovered));
  }
  started->reset();
  reader.reset();
  writer.reset();
  auto reopened = must_open(path);
  EXPECT_EQ(integer(*reopened, "SELECT count(*) FROM t"), rows);
  EXPECT_EQ(integer(*reopened, "SELECT sum(length(b)) FROM t"), 12 * kMiB + (rows - 1) * 300);
}

}  // namespace
}  // namespace norvanta::storage
