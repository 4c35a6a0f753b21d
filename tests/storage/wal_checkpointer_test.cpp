#include "storage/wal_checkpointer.hpp"

#include "database_checks.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A store with its pool of read connections, and a capture-like writer on a connection of its own
// whose checkpointer watches the store and has the log start over past `kRestartPages`.
struct ReadsBesideCaptureStore {
  static constexpr int kRestartPages = 200;
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  SharedDatabase db{must_open(path)};
  std::unique_ptr<Connection> writer = must_open(path);
  std::unique_ptr<WalCheckpointer> checkpointer;
  std::atomic<std::int64_t> rows = 0;

  ReadsBesideCaptureStore() {
    EXPECT_TRUE(db.lock()->execute("CREATE TABLE t (b BLOB)").has_value());
    writer->share_writer_turns(db.writer_turns());
    // No quiet period within a test, and a limit never reached: only the start-over past
    // kRestartPages keeps the log short.
    auto started = WalCheckpointer::start(path, *writer, 50, WalCheckpointer::kDefaultLimitPages,
                                          std::chrono::hours(1), WalCheckpointer::kDefaultCut, kRestartPages);
    if (!started) throw std::runtime_error(started.error());
    checkpointer = std::move(*started);
    checkpointer->watch_shared(db);
  }

  // One transaction of the writer (about three pages of log) and its turn after it, as the capture
  // writer has them: it lets a waiting start-over in before it takes the lock, and slows down while
  // the log is copied for one.
  void commit() {
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer->begin_write_waiting().has_value());
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (zeroblob(8192))").has_value());
    ASSERT_TRUE(writer->execute("COMMIT").has_value());
    ++rows;
    checkpointer->between_transactions();
    checkpointer->pace_before_start_over(std::chrono::steady_clock::now() - began);
  }
  // Commits until `done()` holds (at most `most` times): how many it took, or -1.
  int commits_until(const std::function<bool()>& done, int most = 20000) {
    for (int i = 1; i <= most; ++i) {
      commit();
      if (done()) return i;
    }
    return -1;
  }
};

// A read of an older snapshot on a thread of its own, kept until `end()`.
class OldReader {
 public:
  explicit OldReader(SharedDatabase& db) : thread_([this, &db] { serve(db); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reading_; });
  }
  ~OldReader() { end(); }
  OldReader(const OldReader&) = delete;
  OldReader& operator=(const OldReader&) = delete;

  // Returns once the read has ended.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve(SharedDatabase& db) {
    auto reader = db.read();
    EXPECT_TRUE(reader->execute("BEGIN").has_value());
    (void)integer(*reader, "SELECT count(*) FROM t");
    std::unique_lock lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ending_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool ending_ = false;
  std::thread thread_;  // started last
};

// A long read made of slices, each its own snapshot on a connection taken again: the log starts
// over again and again while it runs, with nobody held, and each slice sees every row committed
// before it began.
TEST(WalCheckpointerBesideReads, LogStartsOverWhileALongReadRunsInSlices) {
  ReadsBesideCaptureStore store;
  std::atomic<bool> reading = true;
  std::atomic<int> slices = 0;
  std::atomic<int> stale_slices = 0;
  std::thread long_read([&] {
    while (reading.load()) {
      const auto committed = store.rows.load();
      auto slice = store.db.read();
      if (integer(*slice, "SELECT count(*) FROM t") < committed) ++stale_slices;
      ++slices;
    }
  });
  const int commits = store.commits_until([&] { return store.checkpointer->log_restarts() >= 3; });
  reading = false;
  long_read.join();
  EXPECT_GT(commits, 0) << "the log never started over three times";
  EXPECT_GT(slices.load(), 0);
  EXPECT_EQ(stale_slices.load(), 0);
  EXPECT_EQ(integer(*store.db.read(), "SELECT count(*) FROM t"), store.rows.load());
  // Each start-over wrote room into the database file before copying into it.
  EXPECT_TRUE(integrity_ok(*store.db.read()));
}

// A read that keeps one snapshot keeps the log from starting over (every frame past its snapshot
// stays in the log) however long the log grows; once it has ended the log starts over.
TEST(WalCheckpointerBesideReads, AReadKeptOpenHoldsTheStartOverUntilItEnds) {
  ReadsBesideCaptureStore store;
  {
    OldReader old_reader(store.db);
    for (int i = 0; i < ReadsBesideCaptureStore::kRestartPages; ++i) store.commit();  // three times the start-over's length
    EXPECT_EQ(store.checkpointer->log_restarts(), 0u);
    // Other reads go on, unheld, and see every commit.
    EXPECT_EQ(integer(*store.db.read(), "SELECT count(*) FROM t"), store.rows.load());
  }
  EXPECT_GT(store.commits_until([&] { return store.checkpointer->log_restarts() >= 1; }), 0);
}

// A run that ended without closing its connections (killed) and left a long log: the next run's
// checkpointer cuts the file back, with commits coming on all the while (no quiet period).
TEST(WalCheckpointerBesideReads, LogFileLeftLongByAKilledRunIsCutBackUnderCommits) {
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  const auto log = dir.path() / "db.sqlite3-wal";
  {
    auto setup = must_open(path);
    ASSERT_TRUE(setup->execute("CREATE TABLE t (b BLOB)").has_value());
  }
  constexpr int kRestartPages = 400;  // 1.6 MiB
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The killed run: 16 MiB committed in one transaction and 8 MiB more left open, then gone
    // without a close (as kill -9 leaves it).
    auto killed = Connection::open(path);
    if (!killed) std::_Exit(2);
    (void)sqlite3_wal_autocheckpoint((*killed)->raw(), 0);
    const bool written =
        (*killed)->execute("BEGIN; INSERT INTO t SELECT zeroblob(1048576) FROM (WITH RECURSIVE n(i) AS (SELECT 1 "
                           "UNION ALL SELECT i + 1 FROM n WHERE i < 16) SELECT i FROM n); COMMIT;").has_value() &&
        (*killed)->execute("BEGIN; INSERT INTO t SELECT zeroblob(1048576) FROM (WITH RECURSIVE n(i) AS (SELECT 1 "
                           "UNION ALL SELECT i + 1 FROM n WHERE i < 8) SELECT i FROM n);").has_value();
    std::_Exit(written ? 0 : 3);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto left = std::filesystem::file_size(log);
  ASSERT_GT(left, 12u * 1024 * 1024);

  SharedDatabase db{must_open(path)};
  auto writer = must_open(path);
  writer->share_writer_turns(db.writer_turns());
  constexpr LogCutSizes kCut{1024 * 1024, 4 * 1024 * 1024};
  auto started = WalCheckpointer::start(path, *writer, 50, WalCheckpointer::kDefaultLimitPages, std::chrono::hours(1),
                                        kCut, kRestartPages);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto& checkpointer = **started;
  checkpointer.watch_shared(db);
  // Commits a millisecond apart, as long as chunks are cut (the first within the same time): a slow
  // disk slows the cut, it must not stop it. Back-to-back commits of a kilobyte outran a loaded
  // disk's start-overs and grew the log by hundreds of megabytes before each.
  constexpr std::uintmax_t kShort = 8 * 1024 * 1024;
  const auto moves = [&] { return checkpointer.log_chunks_cut(); };
  auto last_moves = moves();
  auto moved_at = std::chrono::steady_clock::now();
  while (std::filesystem::file_size(log) > kShort &&
         std::chrono::steady_clock::now() - moved_at < std::chrono::seconds(15)) {
    // As the capture writer does: it lets the writers that wait for the lock in first, and slows
    // down while the log is copied for a start-over.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(writer->begin_write_waiting().has_value());
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (zeroblob(1024)); COMMIT").has_value());
    checkpointer.between_transactions();
    checkpointer.pace_before_start_over(std::chrono::steady_clock::now() - began);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (const auto now_moves = moves(); now_moves != last_moves) {
      last_moves = now_moves;
      moved_at = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LE(std::filesystem::file_size(log), kShort);
  EXPECT_GT(checkpointer.log_chunks_cut(), 0u);
  // What the killed run committed is there, what it left open is not.
  EXPECT_EQ(integer(*db.read(), "SELECT count(*) FROM t WHERE length(b) = 1048576"), 16);
}

}  // namespace
}  // namespace norvanta::storage
