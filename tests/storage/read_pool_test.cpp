#include "storage/read_pool.hpp"

#include "database_checks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::storage {
namespace {

// A hang (a read that waits for the shared connection) fails the test instead of stalling the run.
constexpr auto kHang = std::chrono::seconds(60);

std::int64_t count_rows(const SharedDatabase& db) { return integer(*db.read(), "SELECT count(*) FROM t"); }

struct Store {
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  SharedDatabase db{must_open(path)};

  Store() {
    EXPECT_TRUE(db.lock()->execute("CREATE TABLE t (x INTEGER, filler BLOB)").has_value());
    insert_rows(10);
  }

  void insert_rows(int count) {
    auto connection = db.lock();
    ASSERT_TRUE(connection
                    ->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(count) + ") INSERT INTO t SELECT i, randomblob(1000) FROM n")
                    .has_value());
  }

  // A TRUNCATE checkpoint that waits for no reader: whether it copied the whole log and emptied the
  // file, as a reader of an older snapshot prevents.
  bool log_cut_whole() {
    auto connection = db.lock();
    const LockPatience no_wait(*connection, std::chrono::milliseconds(0));
    auto statement = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!statement || !statement->step().value_or(false)) return false;
    const bool busy = statement->column_int64(0) != 0;
    return !busy && std::filesystem::file_size(path.string() + "-wal") == 0;
  }
};

TEST(ReadPool, ReadConnectionIsConfiguredAndRefusesWrites) {
  Store store;
  auto reader = store.db.read();
  EXPECT_EQ(integer(*reader, "PRAGMA query_only"), 1);
  EXPECT_EQ(integer(*reader, "PRAGMA busy_timeout"), kBusyTimeoutMs);
  EXPECT_EQ(integer(*reader, "PRAGMA cache_size"), -kReadPageCacheKib);
  EXPECT_EQ(integer(*reader, "PRAGMA mmap_size"), 0);
  // The statements' own SQL functions are there.
  EXPECT_EQ(integer(*reader, "SELECT saturating_sum(x) FROM t"), 55);

  auto refused = reader->execute("INSERT INTO t (x) VALUES (11)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("readonly"), std::string::npos) << refused.error().text;
  EXPECT_EQ(integer(*store.db.lock(), "SELECT count(*) FROM t"), 10);
}

// Another thread holds the shared connection (its mutex) and another connection to the file holds
// the write lock with a row not yet committed: a read answers, with the store as last committed.
TEST(ReadPool, ReadAnswersBesideTheSharedConnectionAndAnotherWriter) {
  Store store;
  auto other_program = must_open(store.path);
  ASSERT_TRUE(other_program->execute("BEGIN IMMEDIATE; INSERT INTO t (x) VALUES (100)").has_value());

  std::promise<void> held;
  std::promise<void> read_done;
  std::thread holder([&, done = read_done.get_future()] {
    auto shared = store.db.lock();
    held.set_value();
    done.wait();
  });
  held.get_future().wait();
  auto counted = std::async(std::launch::async, [&] { return count_rows(store.db); });
  const bool answered = counted.wait_for(kHang) == std::future_status::ready;
  read_done.set_value();
  holder.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(counted.get(), 10);

  ASSERT_TRUE(other_program->execute("COMMIT").has_value());
  EXPECT_EQ(count_rows(store.db), 11);
}

// The shared connection's own transaction, while this thread holds it: a read on this thread is
// not kept waiting for it and does not see its rows until they are committed.
TEST(ReadPool, ReadSeesTheSharedConnectionsWriteOnlyOnceCommitted) {
  Store store;
  std::int64_t seen_inside = -1;
  {
    auto shared = store.db.lock();
    ASSERT_TRUE(shared->in_write_transaction([&]() -> StorageResult<void> {
      if (auto inserted = shared->execute("INSERT INTO t (x) VALUES (11)"); !inserted) return inserted;
      seen_inside = count_rows(store.db);
      return {};
    }).has_value());
  }
  EXPECT_EQ(seen_inside, 10);
  EXPECT_EQ(count_rows(store.db), 11);
}

// What a reader leaves behind when its handle goes: nothing that holds the log back, so that a
// checkpoint can copy the whole log and start it over.
TEST(ReadPool, HandleGivesItsConnectionBackWithoutASnapshot) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> leave;
    bool snapshot_while_handle_lives;
  };
  const std::vector<Case> cases{
      {"a transaction left open",
       [](Connection& reader) {
         ASSERT_TRUE(reader.execute("BEGIN").has_value());
         EXPECT_EQ(integer(reader, "SELECT count(*) FROM t"), 10);
       },
       true},
      {"a statement let go midway through its rows",
       [](Connection& reader) {
         auto statement = reader.prepare("SELECT x FROM t");
         ASSERT_TRUE(statement.has_value());
         ASSERT_TRUE(statement->step().value_or(false));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    {
      auto reader = store.db.read();
      c.leave(*reader);
      store.insert_rows(200);
      if (c.snapshot_while_handle_lives) {
        EXPECT_FALSE(store.log_cut_whole());
      }
    }
    store.insert_rows(200);
    EXPECT_TRUE(store.log_cut_whole());
    // The connection went back to the pool, kept, and serves the next reader in autocommit.
    EXPECT_EQ(store.db.read_connections_opened(), 1u);
    auto again = store.db.read();
    EXPECT_TRUE(again->in_autocommit());
    EXPECT_EQ(store.db.read_connections_opened(), 1u);
    EXPECT_EQ(integer(*again, "SELECT count(*) FROM t"), 410);
  }
}

// Readers at once each get a connection of their own; afterwards the same connections serve.
TEST(ReadPool, ConcurrentReadersEachGetTheirOwnConnectionAndLaterOnesReuseThem) {
  Store store;
  constexpr int kReaders = 4;
  std::latch all_reading(kReaders);
  std::vector<std::int64_t> counts(kReaders, -1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      auto reader = store.db.read();
      all_reading.arrive_and_wait();  // every reader holds its connection at once
      counts[static_cast<std::size_t>(i)] = integer(*reader, "SELECT count(*) FROM t");
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(counts, std::vector<std::int64_t>(kReaders, 10));
  EXPECT_EQ(store.db.read_connections_opened(), static_cast<std::size_t>(kReaders));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(count_rows(store.db), 10);
  EXPECT_EQ(store.db.read_connections_opened(), static_cast<std::size_t>(kReaders));
}

// The pool never opens more than its capacity: a reader past it waits for a connection given back,
// and a reader that already holds one reads on it again (it would otherwise wait for itself).
TEST(ReadPool, ReadersPastTheCapacityWaitForAConnectionAndNestedReadsShareTheirThreads) {
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  constexpr std::size_t kCapacity = 2;
  SharedDatabase db(must_open(path), kCapacity);
  ASSERT_TRUE(db.lock()->execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)").has_value());
  const auto& pool = *db.read_pool();

  // Every connection lent, each to a reader that reads again inside its own read.
  std::latch holding(kCapacity);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::future<std::int64_t>> holders;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      auto outer = db.read();
      holding.count_down();
      released.wait();
      auto nested = db.read();  // the pool is full: only sharing the outer connection can answer
      EXPECT_EQ(&*nested, &*outer);
      return integer(*nested, "SELECT count(*) FROM t") + integer(*outer, "SELECT count(*) FROM t");
    }));
  }
  holding.wait();
  EXPECT_EQ(pool.lent(), kCapacity);

  auto late = std::async(std::launch::async, [&] { return count_rows(db); });
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (pool.waits() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(pool.waits(), 0u);
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(pool.opened(), kCapacity);

  release.set_value();
  for (auto& holder : holders) {
    ASSERT_EQ(holder.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(holder.get(), 4);
  }
  ASSERT_EQ(late.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(late.get(), 2);
  EXPECT_EQ(pool.opened(), kCapacity);
  EXPECT_EQ(pool.lent(), 0u);
}

// A read nested in another's transaction on the same thread sees the outer one's snapshot, and
// leaves the outer transaction open until the outer read ends it.
TEST(ReadPool, NestedReadKeepsTheOuterReadsTransaction) {
  Store store;
  auto outer = store.db.read();
  ASSERT_TRUE(outer->in_read_transaction([&]() -> StorageResult<void> {
    EXPECT_EQ(count_rows(store.db), 10);
    store.insert_rows(5);
    EXPECT_EQ(count_rows(store.db), 10);  // the outer snapshot
    std::int64_t inside = -1;
    EXPECT_TRUE(store.db.read()->in_read_transaction([&]() -> StorageResult<void> {
      inside = integer(*outer, "SELECT count(*) FROM t");
      return {};
    }).has_value());
    EXPECT_EQ(inside, 10);
    EXPECT_FALSE(outer->in_autocommit());
    return {};
  }).has_value());
  EXPECT_EQ(count_rows(store.db), 15);
}

// The pool says when its longest-running read began, and nothing once every connection is back.
TEST(ReadPool, OldestReadIsTheFirstStillLent) {
  Store store;
  const auto& pool = *store.db.read_pool();
  EXPECT_FALSE(pool.oldest_read_began().has_value());
  const auto before = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first;
  {
    auto outer = store.db.read();
    first = pool.oldest_read_began();
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, before);
    auto other = std::async(std::launch::async, [&] {
      auto second = store.db.read();
      return pool.oldest_read_began();
    });
    EXPECT_EQ(other.get(), first);
  }
  EXPECT_FALSE(pool.oldest_read_began().has_value());
}

// Connections opened at once up to the capacity, before any reader: readers then open none.
TEST(ReadPool, OpenAllOpensUpToTheCapacity) {
  testing::TempDir dir;
  const auto path = dir.path() / "db.sqlite3";
  SharedDatabase db(must_open(path), 3);
  ASSERT_TRUE(db.lock()->execute("CREATE TABLE t (x INTEGER)").has_value());
  ASSERT_TRUE(db.read_pool()->open_all().has_value());
  EXPECT_EQ(db.read_connections_opened(), 3u);
  EXPECT_EQ(integer(*db.read(), "SELECT count(*) FROM t"), 0);
  ASSERT_TRUE(db.read_pool()->open_all().has_value());
  EXPECT_EQ(db.read_connections_opened(), 3u);
}

// A temporary store has no file a second connection could open: reads go to the shared connection.
TEST(ReadPool, TemporaryStoreReadsThroughTheSharedConnection) {
  SharedDatabase temporary(must_open(""));
  ASSERT_TRUE(temporary.lock()->execute("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)").has_value());
  EXPECT_EQ(count_rows(temporary), 1);
  const Connection* read_through = &*temporary.read();
  const Connection* shared = &*temporary.lock();
  EXPECT_EQ(read_through, shared);
  EXPECT_EQ(temporary.read_connections_opened(), 0u);
}

}  // namespace
}  // namespace norvanta::storage
