#include "storage/database_file_room.hpp"

#include "storage/buffered_log_vfs.hpp"

#include "database_checks.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>

namespace norvanta::storage {
namespace {

constexpr std::int64_t kPage = 4096;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t length_of(const std::filesystem::path& path) {
  return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

bool checkpoint(Connection& connection, int mode) {
  return sqlite3_wal_checkpoint_v2(connection.raw(), "main", mode, nullptr, nullptr) == SQLITE_OK;
}

// A store whose log holds pages past the database file's end, part of them copied: a reader of an
// older snapshot kept the passive checkpoint from copying the rest.
struct PartlyCopiedStore {
  testing::TempDir dir;
  std::filesystem::path path = dir.path() / "db.sqlite3";
  std::unique_ptr<Connection> writer = must_open(path);
  std::unique_ptr<Connection> old_reader = must_open(path);
  std::unique_ptr<Connection> checkpointer = must_open(path);
  std::int64_t rows_seen_by_old_reader = 0;

  PartlyCopiedStore() {
    EXPECT_TRUE(writer->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").has_value());
    insert(40);
    EXPECT_TRUE(old_reader->execute("BEGIN").has_value());
    rows_seen_by_old_reader = integer(*old_reader, "SELECT count(*) FROM t");
    insert(40);
    EXPECT_TRUE(checkpoint(*checkpointer, SQLITE_CHECKPOINT_PASSIVE));
  }
  void insert(int rows) {
    for (int i = 0; i < rows; ++i) {
      EXPECT_TRUE(writer->execute("INSERT INTO t (b) VALUES (randomblob(3 * 4096))").has_value());
    }
  }
};

TEST(DatabaseFileRoom, RoomIsZerosPastTheFileEndAndLeavesEveryReadAsItWas) {
  PartlyCopiedStore store;
  const std::string before = file_bytes(store.path);
  const std::int64_t sum_before = integer(*store.writer, "SELECT sum(length(b)) FROM t");
  const std::int64_t pages = integer(*store.writer, "PRAGMA page_count");
  ASSERT_LT(static_cast<std::int64_t>(before.size()), pages * kPage) << "the log should hold pages past the file";

  ASSERT_TRUE(write_room_ahead(*store.checkpointer, 64).has_value());

  // Nothing the file held is written over (neither the pages of the database nor anything past the
  // size its header names), and the room reaches 64 pages past the database's latest size.
  const std::string after = file_bytes(store.path);
  ASSERT_EQ(static_cast<std::int64_t>(after.size()), (pages + 64) * kPage);
  EXPECT_EQ(after.compare(0, before.size(), before), 0);
  EXPECT_EQ(after.find_first_not_of('\0', before.size()), std::string::npos);

  EXPECT_EQ(integer(*store.old_reader, "SELECT count(*) FROM t"), store.rows_seen_by_old_reader);
  ASSERT_TRUE(store.old_reader->execute("COMMIT").has_value());
  auto reader = must_open(store.path);
  EXPECT_EQ(integer(*reader, "SELECT sum(length(b)) FROM t"), sum_before);

  // The pages copied into the room are the database's; the file is cut back to its size as usual.
  ASSERT_TRUE(checkpoint(*store.checkpointer, SQLITE_CHECKPOINT_TRUNCATE));
  EXPECT_EQ(length_of(store.path), pages * kPage);
  auto reopened = must_open(store.path);
  EXPECT_TRUE(integrity_ok(*reopened));
  EXPECT_EQ(integer(*reopened, "SELECT sum(length(b)) FROM t"), sum_before);
}

TEST(DatabaseFileRoom, WhileTheLengthIsKeptACheckpointLeavesTheRoomAndTheStoreReadsWhole) {
  PartlyCopiedStore store;
  ASSERT_TRUE(store.old_reader->execute("COMMIT").has_value());
  const std::int64_t sum_before = integer(*store.writer, "SELECT sum(length(b)) FROM t");
  const std::int64_t pages = integer(*store.writer, "PRAGMA page_count");
  {
    const LayerKeep kept(store.checkpointer->raw(), keep_database_file_length);
    ASSERT_TRUE(kept.kept());
    ASSERT_TRUE(write_room_ahead(*store.checkpointer, 64).has_value());
    ASSERT_TRUE(checkpoint(*store.checkpointer, SQLITE_CHECKPOINT_RESTART));
    EXPECT_EQ(length_of(store.path), (pages + 64) * kPage);
    // A longer database still lengthens the file.
    store.insert(40);
    ASSERT_TRUE(checkpoint(*store.checkpointer, SQLITE_CHECKPOINT_RESTART));
    EXPECT_EQ(length_of(store.path), integer(*store.writer, "PRAGMA page_count") * kPage);
  }
  auto reopened = must_open(store.path);
  EXPECT_TRUE(integrity_ok(*reopened));
  EXPECT_EQ(integer(*reopened, "SELECT count(*) FROM t"), 120);
  EXPECT_GT(integer(*reopened, "SELECT sum(length(b)) FROM t"), sum_before);
  // Kept no longer: the next checkpoint cuts the file to the database's size.
  ASSERT_TRUE(write_room_ahead(*store.checkpointer, 64).has_value());
  store.insert(1);
  ASSERT_TRUE(checkpoint(*store.checkpointer, SQLITE_CHECKPOINT_TRUNCATE));
  EXPECT_EQ(length_of(store.path), integer(*store.writer, "PRAGMA page_count") * kPage);
}

}  // namespace
}  // namespace norvanta::storage
