// `list_sessions` marks the sessions whose Duplicate runs until their copy is listed, and a session
// copied twice at once stays marked until the last copy ends.

#include "command_fixture.hpp"
#include "commands/running_copies.hpp"
#include "engine/dev_traffic.hpp"
#include "support/eventually.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace norvanta::commands {
namespace {

class RunningCopiesTest : public testing::CommandFixture {
 protected:
  // Each listed session's id with its `duplicating`.
  std::map<std::string, bool> duplicating() {
    std::map<std::string, bool> marks;
    for (const auto& session : ok("list_sessions")) marks[session["id"]] = session["duplicating"];
    return marks;
  }

  // Takes the database's write lock from a connection of its own as soon as the copy's session row
  // is written, between two of its steps: the copy then waits, unfinished, until `let_go`.
  bool hold_the_copy() {
    if (sqlite3_open(state_->db.file_path().c_str(), &outside_) != SQLITE_OK) return false;
    sqlite3_busy_timeout(outside_, 10'000);
    return norvanta::testing::eventually(
        [&] {
          // Under the shared connection's lock no step of the copy is open; a waiting thread is let
          // in after each step, so the copy is caught after its first.
          auto connection = state_->db.lock();
          auto begun = storage::query_integer(*connection, "SELECT COUNT(*) FROM sessions WHERE format = 'COPYING'");
          if (!begun || *begun == 0) {
            std::this_thread::yield();
            return false;
          }
          return sqlite3_exec(outside_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        },
        std::chrono::seconds(60));
  }
  void let_go() {
    sqlite3_exec(outside_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(outside_);
    outside_ = nullptr;
  }
  void TearDown() override {
    if (outside_ != nullptr) let_go();
    CommandFixture::TearDown();
  }

  sqlite3* outside_ = nullptr;
};

TEST_F(RunningCopiesTest, ListedSessionsSayWhichAreBeingCopiedUntilTheCopyIsListed) {
  const std::string source = new_session("large");
  const std::string other = new_session("other");
  engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(source), 3000);
  state_->session_manager->flush();
  EXPECT_EQ(duplicating(), (std::map<std::string, bool>{{source, false}, {other, false}}));

  auto copied = std::async(std::launch::async, [&] { return call("duplicate_session", {{"id", source}, {"name", "copy"}}); });
  ASSERT_TRUE(hold_the_copy()) << "the copy was not caught under way";
  EXPECT_EQ(duplicating(), (std::map<std::string, bool>{{source, true}, {other, false}}))
      << "the copy is under way and unlisted";

  let_go();
  const testing::CommandAnswer answer = copied.get();
  ASSERT_TRUE(answer.ok()) << answer.text;
  EXPECT_EQ(duplicating(),
            (std::map<std::string, bool>{{source, false}, {other, false}, {answer.body["id"], false}}));
}

// Two copies of one session at once: the session is being copied until the second ends.
TEST(RunningCopies, ASessionIsBeingCopiedUntilItsLastCopyEnds) {
  RunningCopies copies;
  const Uuid source = Uuid::random_v4();
  const Uuid other = Uuid::random_v4();
  EXPECT_TRUE(copies.sources().empty());
  {
    const auto first = copies.hold(source);
    {
      const auto second = copies.hold(source);
      const auto beside = copies.hold(other);
      EXPECT_EQ(copies.sources(), (std::set<Uuid>{source, other}));
    }
    EXPECT_EQ(copies.sources(), std::set<Uuid>{source}) << "the other copy of the session still runs";
  }
  EXPECT_TRUE(copies.sources().empty());
}

}  // namespace
}  // namespace norvanta::commands
