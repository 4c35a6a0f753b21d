#include "storage/database.hpp"

#include "database_checks.hpp"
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

}  // namespace
}  // namespace norvanta::storage
