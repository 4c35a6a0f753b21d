#include "storage/wal_checkpointer.hpp"

#include "database_checks.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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
// whose checkpointer watches the store and has it hold new reads back once the log passes
// `kHoldReadsPages` with reads running.
struct HeldReadsStore {
  static constexpr int kHoldReadsPages = 200;
  static constexpr int kLimitPages = 800;
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  SharedDatabase db{must_open(path)};
  std::unique_ptr<Connection> writer = must_open(path);
  std::unique_ptr<WalCheckpointer> checkpointer;
  std::shared_ptr<ReadPool> pool = db.read_pool();
  std::int64_t rows = 0;

  HeldReadsStore() {
    EXPECT_TRUE(db.lock()->execute("CREATE TABLE t (b BLOB)").has_value());
    writer->share_writer_turns(db.writer_turns());
    // No quiet period within a test: a hold ends only through the writer's turns.
    auto started = WalCheckpointer::start(path, *writer, 50, kLimitPages, std::chrono::hours(1),
                                          WalCheckpointer::kDefaultCut, kHoldReadsPages);
    if (!started) throw std::runtime_error(started.error());
    checkpointer = std::move(*started);
    checkpointer->watch_shared(db);
  }

  // One transaction of the writer and the checkpointer's turn after it.
  void commit() {
    ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (zeroblob(8192))").has_value());
    ++rows;
    checkpointer->between_transactions();
  }
  // Commits until `done()` holds (at most `most` times): how many it took, or -1.
  int commits_until(const std::function<bool()>& done, int most = 3000) {
    for (int i = 1; i <= most; ++i) {
      commit();
      if (done()) return i;
    }
    return -1;
  }
  // The log's frames in use (as a passive checkpoint counts them, asked again while another runs).
  std::int64_t log_frames() {
    std::int64_t frames = -1;
    EXPECT_TRUE(norvanta::testing::eventually([&] {
      auto statement = writer->prepare("PRAGMA wal_checkpoint(PASSIVE)");
      frames = statement && statement->step().value_or(false) ? statement->column_int64(1) : -1;
      return frames >= 0;
    }));
    return frames;
  }
  std::int64_t count_rows() { return integer(*db.read(), "SELECT count(*) FROM t"); }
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

  // Runs `work` on the reader's thread while it keeps its snapshot.
  void run(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    task_ = std::move(work);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !task_; });
  }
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
    while (true) {
      changed_.wait(lock, [&] { return ending_ || task_; });
      if (!task_) return;
      task_();
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool ending_ = false;
  std::function<void()> task_;
  std::thread thread_;  // started last
};

// Reads back to back would always leave one of an older snapshot running: once the log is past the
// hold threshold, a new read waits until the running one has ended and the log has started over.
// A thread that already holds a read connection reads on (it would otherwise wait for itself).
TEST(WalCheckpointerHoldingReads, NewReadWaitsUntilTheOldOneEndsAndTheLogStartsOver) {
  HeldReadsStore store;
  std::mutex events_mutex;
  std::vector<std::string> events;
  const auto note = [&](std::string event) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(event));
  };

  OldReader old_reader(store.db);
  ASSERT_GT(store.commits_until([&] { return store.pool->holding(); }), 0);
  EXPECT_GE(store.log_frames(), HeldReadsStore::kHoldReadsPages);

  std::int64_t nested = -1;
  old_reader.run([&] { nested = store.count_rows(); });
  EXPECT_EQ(nested, store.rows);  // on a connection of its own, which sees every commit
  EXPECT_EQ(store.pool->holds().reads, 0u);

  auto new_read = std::async(std::launch::async, [&] {
    const auto rows = store.count_rows();
    note("new read");
    return rows;
  });
  ASSERT_TRUE(norvanta::testing::eventually([&] { return store.pool->holds().reads == 1; }));
  // The writer goes on meanwhile; with the old reader in the way the log cannot start over.
  const auto frames = store.log_frames();
  for (int i = 0; i < 20; ++i) store.commit();
  EXPECT_TRUE(store.pool->holding());
  EXPECT_GT(store.log_frames(), frames);

  note("old reader ends");
  old_reader.end();
  store.commit();  // its turn after the transaction has the log start over and lets the read go
  EXPECT_FALSE(store.pool->holding());
  EXPECT_EQ(new_read.get(), store.rows);
  EXPECT_EQ(events, (std::vector<std::string>{"old reader ends", "new read"}));
  store.commit();
  EXPECT_LT(store.log_frames(), HeldReadsStore::kHoldReadsPages / 4);
  EXPECT_EQ(store.pool->holds().reads, 1u);
}

// A hold that ends with the reads still running (it ran out): the reads go on unheld, and the next
// hold waits for the log to grow by the threshold again.
TEST(WalCheckpointerHoldingReads, AHoldEndedEarlyIsTakenUpAgainOnlyOnceTheLogHasGrown) {
  HeldReadsStore store;
  OldReader old_reader(store.db);
  ASSERT_GT(store.commits_until([&] { return store.pool->holding(); }), 0);
  const auto frames_at_first_hold = store.log_frames();
  store.pool->end_hold();

  store.commit();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store.count_rows(), store.rows);
  EXPECT_EQ(store.pool->holds().reads, 0u);
  ASSERT_GT(store.commits_until([&] { return store.pool->holding(); }), 0);
  EXPECT_GE(store.log_frames(), frames_at_first_hold + HeldReadsStore::kHoldReadsPages);

  old_reader.end();
  store.commit();
  EXPECT_FALSE(store.pool->holding());
}

// Outside that state reads are never held.
TEST(WalCheckpointerHoldingReads, ReadsAreNotHeldOtherwise) {
  const struct {
    const char* name;
    bool reader_in_the_way;
    int commits;
  } cases[] = {
      // About three pages a commit.
      {"a read running, the log short of the hold threshold", true, HeldReadsStore::kHoldReadsPages / 6},
      {"past the limit, with no read running at the commits", false, HeldReadsStore::kLimitPages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldReadsStore store;
    std::optional<OldReader> old_reader;
    if (c.reader_in_the_way) old_reader.emplace(store.db);
    int reads = 0;
    for (int i = 0; i < c.commits; ++i) {
      store.commit();
      EXPECT_FALSE(store.pool->holding());
      if (i % 10 == 0) {
        EXPECT_EQ(store.count_rows(), store.rows);
        ++reads;
      }
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(store.pool->holds().reads, 0u);
  }
}

}  // namespace
}  // namespace norvanta::storage
