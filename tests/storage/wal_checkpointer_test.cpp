#include "storage/wal_checkpointer.hpp"

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::storage {
namespace {

std::unique_ptr<Connection> must_open(const std::filesystem::path& path) {
  auto conn = Connection::open(path);
  if (!conn) throw std::runtime_error(conn.error());
  return std::move(*conn);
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

}  // namespace
}  // namespace norvanta::storage
