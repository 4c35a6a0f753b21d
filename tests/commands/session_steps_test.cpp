// Duplicate, delete and Clear All of a large session work in steps: the capture writer stores
// between them, a copy is unseen until whole, a session being deleted is unseen at once, and
// what a stop interrupts is finished (a copy: removed) by the next start.

#include "command_fixture.hpp"
#include "engine/dev_traffic.hpp"
#include "storage/session_copy.hpp"
#include "storage/session_repository.hpp"
#include "support/eventually.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace norvanta::commands {
namespace {

constexpr std::uint64_t kLargeSession = 6000;

class SessionStepsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    large_ = new_session("large");
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(large_), kLargeSession);
    state_->session_manager->flush();
    original_ = ok("get_session", {{"id", large_}});
    ASSERT_EQ(original_["metadata"]["request_count"], kLargeSession);
  }

  // The number of rows `sql` counts, read straight from the store.
  std::int64_t count(const std::string& sql) {
    auto connection = state_->db.lock();
    auto counted = storage::query_integer(*connection, sql);
    EXPECT_TRUE(counted) << sql;
    return counted.value_or(-1);
  }

  std::uint64_t listed_total(const Json& session_id) {
    return ok("list_traffic_events", {{"args",
                                       {{"session_id", session_id}, {"filter_text", ""}, {"sort_field", "timestamp"},
                                        {"sort_direction", "asc"}, {"offset", 0}, {"limit", 1}}}})["total"];
  }

  bool listed(const std::string& id) {
    for (const auto& session : ok("list_sessions")) {
      if (session["id"] == id) return true;
    }
    return false;
  }

  std::string large_;
  Json original_;
};

// Watches the store from a connection of its own while a command runs: how many capture commits
// it saw while a session row was marked as being copied or deleted.
class MarkWatcher {
 public:
  MarkWatcher(const std::filesystem::path& file, engine::SessionManager& sink) : sink_(sink) {
    thread_ = std::thread([this, file] { watch(file); });
  }
  ~MarkWatcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t commits_while_marked() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return last_ - first_;
  }

 private:
  void watch(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db, 5000);
    bool seen = false;
    while (!stop_) {
      const std::uint64_t commits = sink_.stored_batches();
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sessions WHERE format != 'NATIVE'", -1, &statement, nullptr);
      const bool marked = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
      sqlite3_finalize(statement);
      if (marked) {
        if (!seen) first_ = sink_.stored_batches();
        seen = true;
        last_ = commits;
      }
    }
    sqlite3_close(db);
  }

  engine::SessionManager& sink_;
  std::atomic<bool> stop_ = false;
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
  std::thread thread_;
};

TEST_F(SessionStepsTest, CaptureKeepsStoringBesideADuplicateAndADeleteOfALargeSession) {
  const std::string recording = new_session("recording");
  std::atomic<bool> stop = false;
  std::thread burst([&, id = *Uuid::parse(recording)] {
    while (!stop) engine::generate_dev_traffic(*state_->session_manager, id, 200);
  });
  ASSERT_TRUE(norvanta::testing::eventually([&] { return state_->session_manager->stored_batches() > 3; }));
  const std::uint64_t recorded_before = ok("get_session", {{"id", recording}})["metadata"]["request_count"];

  std::optional<MarkWatcher> watcher;
  watcher.emplace(state_->db.file_path(), *state_->session_manager);
  const Json copy = ok("duplicate_session", {{"id", large_}, {"name", "copy"}});
  const std::uint64_t commits_while_copying = watcher->commits_while_marked();
  watcher.emplace(state_->db.file_path(), *state_->session_manager);
  const std::string copy_id = copy["id"];
  ok("delete_session", {{"id", copy_id}});
  const std::uint64_t commits_while_deleting = watcher->commits_while_marked();
  stop = true;
  burst.join();

  for (const char* key : {"request_count", "size_bytes", "error_count", "error_state"}) {
    EXPECT_EQ(copy["metadata"][key], original_["metadata"][key]) << key;
  }
  EXPECT_EQ(copy["traffic_event_ids"].size(), kLargeSession);
  EXPECT_EQ(copy["metadata"]["name"], "copy");
  EXPECT_GT(commits_while_copying, 0u) << "capture stored nothing while the copy was written";
  EXPECT_GT(commits_while_deleting, 0u) << "capture stored nothing while the session was deleted";
  EXPECT_GT(ok("get_session", {{"id", recording}})["metadata"]["request_count"].get<std::uint64_t>(), recorded_before);
  EXPECT_EQ(state_->session_manager->capture_failures().count, 0u);
  EXPECT_FALSE(listed(copy_id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events WHERE session_id = '" + copy_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE format != 'NATIVE'"), 0);
  EXPECT_EQ(listed_total(large_), kLargeSession);
}

TEST_F(SessionStepsTest, ACopyIsListedWholeAndItsEventsCarryTheirRows) {
  const Json copy = ok("duplicate_session", {{"id", large_}, {"name", "copy"}});
  EXPECT_EQ(listed_total(copy["id"]), kLargeSession);
  EXPECT_EQ(listed_total(nullptr), 2 * kLargeSession);
  // Every copied event has its request and its header rows, as the original's do.
  const std::string events = "(SELECT id FROM traffic_events WHERE session_id = '" + copy["id"].get<std::string>() + "')";
  const std::string originals = "(SELECT id FROM traffic_events WHERE session_id = '" + large_ + "')";
  EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE traffic_event_id IN " + events), kLargeSession);
  EXPECT_EQ(count("SELECT COUNT(*) FROM headers WHERE owner_id IN " + events),
            count("SELECT COUNT(*) FROM headers WHERE owner_id IN " + originals));
  EXPECT_EQ(count("PRAGMA foreign_key_check"), 0);
}

TEST_F(SessionStepsTest, AStoppedCopyIsUnseenAndGoneAfterTheNextStart) {
  int steps = 0;
  auto copied = storage::duplicate_session(state_->db, *Uuid::parse(large_), "copy", [&] { return ++steps > 3; });
  ASSERT_FALSE(copied);
  ASSERT_GT(count("SELECT COUNT(*) FROM traffic_events"), static_cast<std::int64_t>(kLargeSession));
  EXPECT_EQ(ok("list_sessions").size(), 1u);
  EXPECT_EQ(listed_total(nullptr), kLargeSession);

  reopen();
  EXPECT_TRUE(norvanta::testing::eventually([&] { return count("SELECT COUNT(*) FROM sessions") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events"), static_cast<std::int64_t>(kLargeSession));
  EXPECT_EQ(count("SELECT COUNT(*) FROM headers WHERE owner_id NOT IN (SELECT id FROM traffic_events)"), 0);
  EXPECT_EQ(listed_total(large_), kLargeSession);
}

TEST_F(SessionStepsTest, AStoppedDeleteIsUnseenAtOnceAndFinishedAfterTheNextStart) {
  int steps = 0;
  ASSERT_TRUE(storage::delete_session_by_id(state_->db, *Uuid::parse(large_), [&] { return ++steps > 3; }));
  ASSERT_GT(count("SELECT COUNT(*) FROM traffic_events"), 0);
  EXPECT_FALSE(listed(large_));
  EXPECT_FALSE(call("get_session", {{"id", large_}}).ok());
  EXPECT_EQ(listed_total(nullptr), 0u);
  EXPECT_EQ(listed_total(large_), 0u);
  EXPECT_TRUE(ok("list_bookmarked_traffic", {{"sessionId", nullptr}}).empty());
  EXPECT_FALSE(call("rename_session", {{"id", large_}, {"newName", "x"}}).ok());
  // A session being deleted takes no more traffic.
  ok("set_dev_test_data_enabled", {{"enabled", true}});
  EXPECT_FALSE(call("generate_dev_test_data", {{"sessionId", large_}, {"count", 1}}).ok());

  reopen();
  EXPECT_TRUE(norvanta::testing::eventually([&] { return count("SELECT COUNT(*) FROM sessions") == 0; }));
  for (const char* table : {"traffic_events", "requests", "responses", "headers", "cookies", "traffic_list"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(SessionStepsTest, ClearAllTakesACopyBeingWrittenWithIt) {
  int steps = 0;
  ASSERT_FALSE(storage::duplicate_session(state_->db, *Uuid::parse(large_), "copy", [&] { return ++steps > 2; }));
  ok("clear_sessions");
  EXPECT_TRUE(ok("list_sessions").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events"), 0);
}

}  // namespace
}  // namespace norvanta::commands
