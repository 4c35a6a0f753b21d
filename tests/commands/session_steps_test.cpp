// Duplicate, delete and Clear All of a large session work in steps: the capture writer stores
// between them, a copy is unseen until whole and gives up when its source goes, a busy database
// only makes a step wait, a delete answers once its session is unseen, and what a stop interrupts
// (a copy, an import, a delete, generated data) ends at once and is finished (a copy or an import
// into a new session: removed) by the next start.

#include "command_fixture.hpp"
#include "engine/dev_traffic.hpp"
#include "har/har_import.hpp"
#include "storage/session_copy.hpp"
#include "storage/session_removal.hpp"
#include "storage/session_repository.hpp"
#include "support/eventually.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace norvanta::commands {
namespace {

constexpr std::uint64_t kLargeSession = 3000;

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

  // Waits while the background removal deletes rows, until no event and no unlisted session is
  // left; fails only when it stops moving.
  bool removal_finishes() {
    const auto left = [&] { return count("SELECT COUNT(*) FROM traffic_events") - listed_events(); };
    return norvanta::testing::eventually_while_moving(
        [&] { return left() == 0 && count("SELECT COUNT(*) FROM sessions WHERE format != 'NATIVE'") == 0; }, left);
  }
  std::int64_t listed_events() {
    return count("SELECT COUNT(*) FROM traffic_events WHERE session_id IN (SELECT id FROM sessions WHERE format = 'NATIVE')");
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
  EXPECT_TRUE(removal_finishes());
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
  EXPECT_TRUE(removal_finishes());
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events WHERE session_id = '" + copy_id + "'"), 0);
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
  EXPECT_TRUE(removal_finishes());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events"), static_cast<std::int64_t>(kLargeSession));
  EXPECT_EQ(count("SELECT COUNT(*) FROM headers WHERE owner_id NOT IN (SELECT id FROM traffic_events)"), 0);
  EXPECT_EQ(listed_total(large_), kLargeSession);
}

// An import into a new session stopped part way (the program stopping) leaves that session unseen
// with the events it stored, never listed as if whole; the next start removes them. One not stopped
// lists its session once every event is stored.
TEST_F(SessionStepsTest, AStoppedImportIsUnseenAndGoneAfterTheNextStart) {
  const std::string exported = ok("export_session_har", {{"sessionId", large_}, {"sanitize", false}}).get<std::string>();
  const auto import_into_new_session = [&](const storage::StopEarly& stop) {
    auto session = storage::insert_session_being_written(state_->db, "imported");
    EXPECT_TRUE(session);
    auto events = har::parse_har_import(exported, session->id);
    EXPECT_TRUE(events);
    EXPECT_FALSE(listed(session->id.to_string()));
    auto imported = har::store_har_import(state_->db, session->id, *events, har::ImportInto::session_being_written, stop);
    return std::pair(session->id.to_string(), imported.has_value());
  };
  int steps = 0;
  const auto [stopped, stopped_ok] = import_into_new_session([&] { return ++steps > 3; });
  EXPECT_FALSE(stopped_ok);
  const std::string imported_events = "(SELECT id FROM traffic_events WHERE session_id = '" + stopped + "')";
  ASSERT_GT(count("SELECT COUNT(*) FROM traffic_events WHERE id IN " + imported_events), 0);
  ASSERT_LT(count("SELECT COUNT(*) FROM traffic_events WHERE id IN " + imported_events),
            static_cast<std::int64_t>(kLargeSession));
  EXPECT_FALSE(listed(stopped));
  EXPECT_FALSE(call("get_session", {{"id", stopped}}).ok());
  EXPECT_EQ(listed_total(nullptr), kLargeSession);

  const auto [whole, whole_ok] = import_into_new_session({});
  EXPECT_TRUE(whole_ok);
  EXPECT_TRUE(listed(whole));
  EXPECT_EQ(listed_total(whole), kLargeSession);

  reopen();
  EXPECT_TRUE(removal_finishes());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = '" + stopped + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events WHERE session_id = '" + stopped + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM headers WHERE owner_id NOT IN (SELECT id FROM traffic_events)"), 0);
  EXPECT_TRUE(listed(whole));
  EXPECT_EQ(listed_total(whole), kLargeSession);
  EXPECT_EQ(listed_total(nullptr), 2 * kLargeSession);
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
  EXPECT_TRUE(removal_finishes());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  for (const char* table : {"traffic_events", "requests", "responses", "headers", "cookies", "traffic_list"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST_F(SessionStepsTest, ClearAllTakesACopyBeingWrittenWithIt) {
  int steps = 0;
  ASSERT_FALSE(storage::duplicate_session(state_->db, *Uuid::parse(large_), "copy", [&] { return ++steps > 2; }));
  ok("clear_sessions");
  EXPECT_TRUE(ok("list_sessions").empty());
  EXPECT_TRUE(removal_finishes());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traffic_events"), 0);
}

// A Duplicate whose source is deleted, or every session cleared, between two of its steps gives up
// with its sentence and leaves no copy: never a copy listed with fewer events than it counts.
TEST_F(SessionStepsTest, ACopyWhoseSourceGoesBetweenStepsGivesUpAndLeavesNothing) {
  // Through the commands, the source deleted as soon as its copy has begun: the sentence the page
  // shows, or (the copy quicker than the delete) a whole copy.
  auto duplicating = std::async(std::launch::async, [&] { return call("duplicate_session", {{"id", large_}, {"name", "copy"}}); });
  ASSERT_TRUE(norvanta::testing::eventually(
      [&] { return count("SELECT COUNT(*) FROM sessions WHERE name = 'copy'") > 0; }, std::chrono::seconds(60)));
  ok("delete_session", {{"id", large_}});
  const testing::CommandAnswer answer = duplicating.get();
  if (answer.ok()) {
    EXPECT_EQ(listed_total(answer.body["id"]), kLargeSession);
  } else {
    EXPECT_EQ(answer.body["message"], "The session was deleted while it was being copied.");
    EXPECT_TRUE(ok("list_sessions").empty());
  }
  EXPECT_TRUE(removal_finishes());

  struct Case {
    const char* name;
    const char* command;
    int pause;  // 1: before the copy's session row is written; 2: after its first step
  } cases[] = {{"source deleted", "delete_session", 2},
               {"all cleared", "clear_sessions", 2},
               {"source deleted before the copy's first write", "delete_session", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = new_session("source");
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(source), 200);
    int steps = 0;
    // The source goes at the pause; the copy's next step finds it gone.
    auto copied = storage::duplicate_session(
        state_->db, *Uuid::parse(source), "partial",
        [&] {
          if (++steps == c.pause) {
            const Json args = std::string(c.command) == "delete_session" ? Json{{"id", source}} : Json::object();
            EXPECT_TRUE(call(c.command, args).ok());
          }
          return false;
        },
        storage::StepSize(16, 16));
    ASSERT_FALSE(copied);
    EXPECT_TRUE(std::holds_alternative<storage::SourceDeleted>(copied.error()));
    state_->session_upkeep->remove_marked();  // as the command does after a failed copy
    for (const auto& session : ok("list_sessions")) EXPECT_NE(session["name"], "partial");
    EXPECT_TRUE(removal_finishes());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE name IN ('partial', 'source')"), 0);
  }
}

// Another program holding the database's write lock for longer than the busy timeout only makes the
// copy's next step wait: the copy goes on once the lock is free and is whole.
TEST_F(SessionStepsTest, ACopyWaitsOutABusyDatabaseAndIsWhole) {
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(state_->db.file_path().c_str(), &outside), SQLITE_OK);
  // The program's own writers (the index catch-up after setting up) may hold the lock for a moment.
  sqlite3_busy_timeout(outside, 10'000);
  std::thread release;
  int steps = 0;
  auto copied = storage::duplicate_session(
      state_->db, *Uuid::parse(large_), "copy",
      [&] {
        if (++steps == 2) {
          EXPECT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
          release = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(storage::kBusyTimeoutMs + 500));
            sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
          });
        }
        return false;
      },
      storage::StepSize(500, 500));
  release.join();
  sqlite3_close(outside);
  ASSERT_TRUE(copied) << (std::holds_alternative<storage::StorageError>(copied.error())
                              ? std::get<storage::StorageError>(copied.error()).text
                              : "source deleted");
  EXPECT_EQ(copied->metadata.request_count, kLargeSession);
  EXPECT_EQ(listed_total(copied->id.to_string()), kLargeSession);
}

// The copy's first write, its session row, waits its turn as its steps do: another program holding
// the write lock for longer than the busy timeout (made short here) only delays the copy, and the
// shared connection stays free for the other commands meanwhile.
TEST_F(SessionStepsTest, ACopyBegunWhileAnotherProgramWritesWaitsItsTurnAndIsWhole) {
  constexpr auto kShortBusyTimeout = std::chrono::milliseconds(100);
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(state_->db.file_path().c_str(), &outside), SQLITE_OK);
  sqlite3_busy_timeout(outside, 10'000);  // the program's own writers may hold the lock for a moment
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::optional<storage::LockPatience> impatient;
  impatient.emplace(*state_->db.lock(), kShortBusyTimeout);
  auto copying = std::async(std::launch::async, [&] {
    return storage::duplicate_session(state_->db, *Uuid::parse(large_), "copy");
  });
  const auto failure = [&] {
    if (copying.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::string("none");
    auto copied = copying.get();
    if (copied) return std::string("the copy ended while the lock was held");
    const auto* error = std::get_if<storage::StorageError>(&copied.error());
    return error != nullptr ? error->text : std::string("source deleted");
  };
  const auto waits_for_the_lock = [&] { return state_->db.writer_turns()->writers_waiting(); };
  EXPECT_TRUE(norvanta::testing::eventually(waits_for_the_lock)) << "the copy never asked for the write lock";
  // Many busy timeouts later the copy still waits, and the commands still read the store.
  EXPECT_EQ(copying.wait_for(20 * kShortBusyTimeout), std::future_status::timeout) << failure();
  EXPECT_EQ(ok("list_sessions").size(), 1u) << "a copy that is not whole is listed";
  ASSERT_EQ(sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(outside);
  if (copying.valid()) {
    auto copied = copying.get();
    ASSERT_TRUE(copied) << (std::holds_alternative<storage::StorageError>(copied.error())
                                ? std::get<storage::StorageError>(copied.error()).text
                                : "source deleted");
    EXPECT_EQ(copied->metadata.request_count, kLargeSession);
    EXPECT_EQ(listed_total(copied->id.to_string()), kLargeSession);
  }
  const auto connection = state_->db.lock();
  impatient.reset();
}

// delete_session answers once the session is unseen; its rows go afterwards, in the background.
TEST_F(SessionStepsTest, ADeleteAnswersOnceTheSessionIsUnseen) {
  ok("delete_session", {{"id", large_}});
  const std::int64_t left = count("SELECT COUNT(*) FROM traffic_events");
  EXPECT_GT(left, 0) << "the delete answered only once its rows were gone";
  EXPECT_FALSE(listed(large_));
  EXPECT_EQ(listed_total(nullptr), 0u);
  EXPECT_TRUE(removal_finishes());
}

// Stopping the program ends a generation between two exchanges: what was handed over is stored
// and counted, the rest is not made.
TEST_F(SessionStepsTest, AStopEndsGeneratedDataAtOnceWithWhatWasMadeStoredAndCounted) {
  const std::string session = new_session("generated");
  ok("set_dev_test_data_enabled", {{"enabled", true}});
  auto generating = std::async(std::launch::async, [&] {
    return call("generate_dev_test_data", {{"sessionId", session}, {"count", 50000}});
  });
  const auto stored = [&] { return count("SELECT COUNT(*) FROM traffic_events WHERE session_id = '" + session + "'"); };
  ASSERT_TRUE(norvanta::testing::eventually_while_moving([&] { return stored() > 100; }, stored));
  state_->stopping.stop();
  EXPECT_TRUE(norvanta::testing::eventually_while_moving(
      [&] { return generating.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, stored));
  EXPECT_TRUE(generating.get().ok());
  const std::int64_t made = stored();
  EXPECT_LT(made, 50000);
  EXPECT_EQ(count("SELECT request_count FROM sessions WHERE id = '" + session + "'"), made);
}

}  // namespace
}  // namespace norvanta::commands
