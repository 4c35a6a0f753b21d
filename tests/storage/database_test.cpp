#include "storage/database.hpp"
#include "storage/wal_checkpointer.hpp"

#include "support/ci.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace norvanta::storage {
namespace {

std::unique_ptr<Connection> must_open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
}

std::string text_of(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt || !stmt->step().value_or(false)) return {};
  return stmt->column_text(0);
}

unsigned permissions_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(Connection, OpensConfiguredAndOwnerOnly) {
  testing::TempDir dir;
  const auto path = dir.path() / "norvanta.sqlite3";
  auto conn = must_open(path);
  EXPECT_EQ(text_of(*conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(*conn, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(text_of(*conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(text_of(*conn, "PRAGMA busy_timeout"), "5000");

  ASSERT_TRUE(conn->execute("CREATE TABLE t (x INTEGER)").has_value());
  EXPECT_EQ(permissions_of(path), 0600u);
  // The write-ahead log and its index take the database file's rights.
  EXPECT_EQ(permissions_of(path.string() + "-wal"), 0600u);
  EXPECT_EQ(permissions_of(path.string() + "-shm"), 0600u);
}

// A second connection opened while the first holds its locks, then another process that writes
// and leaves (it removes the write-ahead log when it believes it was the last user): both of our
// connections still see its row, and what they write afterwards reaches the file.
TEST(Connection, OpeningAnotherConnectionKeepsTheFirstOnesLocksForOtherProcesses) {
  if (!std::filesystem::exists("/usr/bin/sqlite3")) NORVANTA_SKIP_UNLESS_CI("the sqlite3 program is missing");
  testing::TempDir dir;
  const auto path = dir.path() / "norvanta.sqlite3";
  auto first = must_open(path);
  ASSERT_TRUE(first->execute("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE(first->execute("INSERT INTO t VALUES ('before')"));
  auto second = must_open(path);
  ASSERT_TRUE(second->execute("INSERT INTO t VALUES ('second')"));
  auto third = must_open(path);

  const auto other_process = [&](const std::string& sql) {
    return testing::run_process({"/usr/bin/sqlite3", "-cmd", ".timeout 5000", path.string(), sql});
  };
  for (const std::string row : {"a", "b"}) {
    const auto wrote = other_process("INSERT INTO t VALUES ('" + row + "')");
    ASSERT_EQ(wrote.exit_code, 0) << wrote.err;
    EXPECT_EQ(text_of(*first, "SELECT group_concat(v) FROM t"), text_of(*second, "SELECT group_concat(v) FROM t"));
  }
  EXPECT_EQ(text_of(*first, "SELECT group_concat(v) FROM t"), "before,second,a,b");
  ASSERT_TRUE(first->execute("INSERT INTO t VALUES ('ours')"));
  EXPECT_EQ(other_process("SELECT group_concat(v) FROM t").out, "before,second,a,b,ours\n");
}

TEST(Connection, PathIsAPlainFileNameNeverParameters) {
  testing::TempDir dir;
  const auto folder = dir.path() / "x?mode=memory&cache=shared";
  std::filesystem::create_directory(folder);
  const auto path = folder / "norvanta.sqlite3";
  {
    auto conn = must_open(path);
    ASSERT_TRUE(conn->execute("CREATE TABLE kept (x INTEGER); INSERT INTO kept VALUES (7)").has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  auto again = must_open(path);
  EXPECT_EQ(text_of(*again, "SELECT x FROM kept"), "7");
}

TEST(Connection, OpenFailureGivesTheLibraryText) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.path() / "missing-folder" / "db.sqlite3");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error(), "unable to open database file");
}

TEST(Connection, CachedStatementsComeBackResetAndUnbound) {
  testing::TempDir dir;
  auto conn = must_open(dir.path() / "db.sqlite3");
  ASSERT_TRUE(conn->execute("CREATE TABLE t (x INTEGER)").has_value());
  constexpr std::string_view kInsert = "INSERT INTO t (x) VALUES (?1)";
  {
    auto stmt = conn->prepare(kInsert);
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, 5);
    ASSERT_TRUE(stmt->run().has_value());
  }
  // More distinct statements than the cache holds push the insert out and back in.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(text_of(*conn, "SELECT " + std::to_string(i)), std::to_string(i));
  for (int round = 0; round < 2; ++round) {
    auto stmt = conn->prepare(kInsert);
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->run().has_value());  // unbound: NULL
  }
  EXPECT_EQ(text_of(*conn, "SELECT count(*) || ',' || count(x) || ',' || sum(x) FROM t"), "3,1,5");
}

TEST(Connection, OneStatementTextBorrowedTwiceAtOnceGivesTwoIndependentStatements) {
  testing::TempDir dir;
  auto conn = must_open(dir.path() / "db.sqlite3");
  ASSERT_TRUE(conn->execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)").has_value());
  constexpr std::string_view kSelect = "SELECT x FROM t ORDER BY x";
  for (int round = 0; round < 2; ++round) {  // the second round takes both from the cache
    auto outer = conn->prepare(kSelect);
    ASSERT_TRUE(outer.has_value());
    ASSERT_TRUE(outer->step().value_or(false));
    EXPECT_EQ(outer->column_int64(0), 1);
    {
      auto inner = conn->prepare(kSelect);
      ASSERT_TRUE(inner.has_value());
      ASSERT_TRUE(inner->step().value_or(false));
      EXPECT_EQ(inner->column_int64(0), 1);
    }
    ASSERT_TRUE(outer->step().value_or(false));
    EXPECT_EQ(outer->column_int64(0), 2);
  }
}

TEST(Connection, BeginWriteWaitingOutlastsTheBusyTimeoutWhileAnotherConnectionWrites) {
  testing::TempDir dir;
  auto holder = must_open(dir.path() / "db.sqlite3");
  auto writer = must_open(dir.path() / "db.sqlite3");
  ASSERT_TRUE(writer->execute("PRAGMA busy_timeout = 1").has_value());
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE").has_value());
  auto begun = std::async(std::launch::async, [&] { return writer->begin_write_waiting(); });
  // Many busy timeouts pass: the writer still waits instead of failing.
  EXPECT_EQ(begun.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(holder->execute("ROLLBACK").has_value());
  EXPECT_TRUE(begun.get().has_value());
  EXPECT_FALSE(writer->in_autocommit());
  EXPECT_TRUE(writer->execute("COMMIT").has_value());
}

TEST(SharedDatabase, KnowsItsFileButNotOneOfATemporaryDatabase) {
  testing::TempDir dir;
  SharedDatabase on_file(must_open(dir.path() / "db.sqlite3"));
  EXPECT_EQ(std::filesystem::canonical(on_file.file_path()), std::filesystem::canonical(dir.path() / "db.sqlite3"));
  SharedDatabase temporary(must_open(""));
  EXPECT_TRUE(temporary.file_path().empty());
}

TEST(Connection, BindsAndReadsEveryKind) {
  testing::TempDir dir;
  auto conn = must_open(dir.path() / "db.sqlite3");
  auto stmt = conn->prepare("SELECT ?1, ?2, ?3, ?4, ?5, typeof(?5), ?6, typeof(?7)");
  ASSERT_TRUE(stmt.has_value());
  const std::string with_nul("a\0b", 3);
  const std::uint8_t bytes[] = {0, 255};
  stmt->bind(1, std::string_view(with_nul));
  stmt->bind(2, std::int64_t{-9007199254740993});
  stmt->bind(3, 0.1);
  stmt->bind(4, std::optional<std::string>{});
  stmt->bind_blob(5, std::span<const std::uint8_t>{});
  stmt->bind_blob(6, bytes);
  stmt->bind(7, std::string_view{});  // empty text, even without a data pointer
  ASSERT_EQ(stmt->step(), true);
  EXPECT_EQ(stmt->column_text(0), with_nul);
  EXPECT_EQ(stmt->column_int64(1), -9007199254740993);
  EXPECT_EQ(stmt->column_double(2), 0.1);
  EXPECT_TRUE(stmt->column_is_null(3));
  EXPECT_EQ(stmt->column_optional_text(3), std::nullopt);
  EXPECT_EQ(stmt->column_text(5), "blob");  // an empty blob is not NULL
  const auto blob = stmt->column_blob(6);
  EXPECT_EQ(std::string(blob.begin(), blob.end()), std::string("\0\xFF", 2));
  EXPECT_EQ(stmt->column_text(7), "text");
}

TEST(Connection, TransactionsCommitOrLeaveNothing) {
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "write transaction" : "read transaction");
    testing::TempDir dir;
    auto conn = must_open(dir.path() / "db.sqlite3");
    ASSERT_TRUE(conn->execute("CREATE TABLE t (x INTEGER UNIQUE)").has_value());
    const auto in_transaction = [&](const std::function<StorageResult<void>()>& body) {
      return writing ? conn->in_write_transaction(body) : conn->in_read_transaction(body);
    };

    auto committed = in_transaction([&] { return conn->execute("INSERT INTO t VALUES (1)"); });
    ASSERT_TRUE(committed.has_value());

    auto failed = in_transaction([&]() -> StorageResult<void> {
      if (auto first = conn->execute("INSERT INTO t VALUES (2)"); !first) return first;
      auto stmt = conn->prepare("INSERT INTO t VALUES (?1)");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind(1, 1);
      return stmt->run();
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text, "UNIQUE constraint failed: t.x");
    EXPECT_TRUE(conn->in_autocommit());
    EXPECT_EQ(text_of(*conn, "SELECT group_concat(x) FROM t"), "1");
  }
}

// A transaction that reads and then writes holds the write lock from its start: another
// connection cannot commit between its read and its write, which would make the write fail at
// once ("database is locked") without waiting.
TEST(Connection, WriteTransactionHoldsTheWriteLockBeforeItReads) {
  testing::TempDir dir;
  auto command = must_open(dir.path() / "db.sqlite3");
  auto other = must_open(dir.path() / "db.sqlite3");
  ASSERT_TRUE(command->execute("CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE(other->execute("PRAGMA busy_timeout = 0").has_value());

  std::optional<StorageResult<void>> other_write;
  auto done = command->in_write_transaction([&]() -> StorageResult<void> {
    auto count = query_integer(*command, "SELECT count(*) FROM t");
    if (!count) return std::unexpected(count.error());
    other_write = other->execute("INSERT INTO t VALUES (100)");
    return command->execute("INSERT INTO t VALUES (" + std::to_string(*count + 1) + ")");
  });
  ASSERT_TRUE(done.has_value()) << done.error().text;
  ASSERT_TRUE(other_write.has_value());
  EXPECT_FALSE(other_write->has_value());  // refused: the command held the write lock
  EXPECT_EQ(text_of(*command, "SELECT group_concat(x) FROM t"), "1");
}

// The capture writer begins its next transaction right after committing the last; a write
// transaction on another connection that takes turns with it still gets the lock well within its
// busy timeout, every time.
TEST(Connection, WriteTransactionGetsInBetweenBackToBackWaitingWriters) {
  testing::TempDir dir;
  auto command = must_open(dir.path() / "db.sqlite3");
  auto capture = must_open(dir.path() / "db.sqlite3");
  capture->share_writer_turns(command->writer_turns());
  ASSERT_TRUE(command->execute("CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE(command->execute("PRAGMA busy_timeout = 500").has_value());

  std::atomic<bool> stop = false;
  std::atomic<int> capture_commits = 0;
  std::thread capturing([&] {
    while (!stop) {
      if (!capture->begin_write_waiting()) continue;
      // Holds the lock about as long as a capture transaction under load, then commits.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
      while (std::chrono::steady_clock::now() < until) (void)capture->execute("INSERT INTO t VALUES (0)");
      if (capture->execute("COMMIT")) ++capture_commits;
    }
  });
  ASSERT_TRUE(norvanta::testing::eventually([&] { return capture_commits > 0; }));
  int failures = 0;
  std::string last_error;
  for (int i = 0; i < 50; ++i) {
    auto written = command->in_write_transaction([&]() -> StorageResult<void> {
      auto count = query_integer(*command, "SELECT count(*) FROM t WHERE x = 1");
      if (!count) return std::unexpected(count.error());
      return command->execute("INSERT INTO t VALUES (1)");
    });
    if (!written) {
      ++failures;
      last_error = written.error().text;
    }
  }
  stop = true;
  capturing.join();
  EXPECT_EQ(failures, 0) << last_error;
  EXPECT_EQ(text_of(*command, "SELECT count(*) FROM t WHERE x = 1"), std::to_string(50 - failures));
}

TEST(SharedDatabase, CopiesShareOneConnectionAndItsLock) {
  testing::TempDir dir;
  SharedDatabase db(must_open(dir.path() / "db.sqlite3"));
  SharedDatabase copy = db;
  ASSERT_TRUE(db.lock()->execute("CREATE TABLE t (x INTEGER)").has_value());

  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([copy] {
      for (int n = 0; n < 50; ++n) {
        auto conn = copy.lock();
        auto stmt = conn->prepare("INSERT INTO t VALUES (?1)");
        ASSERT_TRUE(stmt.has_value());
        stmt->bind(1, n);
        ASSERT_TRUE(stmt->run().has_value());
      }
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(text_of(*db.lock(), "SELECT count(*) FROM t"), "200");
}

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

std::int64_t integer(Connection& conn, std::string_view sql) {
  auto statement = conn.prepare(sql);
  if (!statement || !statement->step().value_or(false)) {
    throw std::runtime_error("query failed: " + conn.last_error_text());
  }
  return statement->column_int64(0);
}

constexpr std::int64_t kMiB = 1024 * 1024;

bool integrity_ok(Connection& conn) {
  return integer(conn, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'") == 1;
}

// The database as a crash would leave it now: its file and its log copied (not the log's index, so
// that opening the copy recovers from the log).
std::unique_ptr<Connection> open_as_after_a_crash(const std::filesystem::path& path,
                                                  const std::filesystem::path& into) {
  const auto copy = into / path.filename();
  std::filesystem::copy_file(path, copy);
  std::filesystem::copy_file(path.string() + "-wal", copy.string() + "-wal");
  return must_open(copy);
}

TEST(WalCheckpointer, CutsALongLogFileBackInChunksOnceCommitsPause) {
  // The writer's own commits never cut the file back, and the checkpointer's thread frees it a
  // chunk at a time once the load has paused. Each of the commits that grew the log changed the
  // same row, so a log header that outlived the cut would make recovery take an older state of it.
  testing::TempDir dir;
  testing::TempDir crash;
  const auto path = dir.path() / "db.sqlite3";
  const auto log = dir.path() / "db.sqlite3-wal";
  auto writer = must_open(path);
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
    auto recovered = open_as_after_a_crash(path, crash.path());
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
  testing::TempDir dir;
  testing::TempDir crash;
  const auto path = dir.path() / "db.sqlite3";
  const auto log = dir.path() / "db.sqlite3-wal";
  auto writer = must_open(path);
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
    auto recovered = open_as_after_a_crash(path, crash.path());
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
