// Quick writes run on the one ordered write queue:
//   - while another program holds the store's write lock, writes wait in the queue and hold none
//     of the threads the other commands need: the quick reads answer on both roads first; a write
//     then gets through as soon as the lock is let go, or, when it is held past the busy timeout,
//     answers the library's busy error;
//   - a write that changed something and then meets the lock is run once;
//   - two saves of one record end with the second's value, even when the first waits for the lock;
//   - beside a capture burst and reads, no write is turned away by the lock and tried again;
//   - writes run one at a time in the order they came on either road, whatever holds the queue
//     (not the shared connection's mutex alone);
//   - a write that carries a large body is prepared off the queue: the writes behind it answer
//     while its preparation waits, and two updates of one saved request end with the second.
// Each check is an order or a count, never a time.

#include "command_calls.hpp"
#include "composer/model.hpp"
#include "engine/dev_traffic.hpp"
#include "support/rule_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::commands {
namespace {

// More than the blocking-work threads, so that writes holding them would starve the reads.
constexpr int kWrites = static_cast<int>(kBlockingWorkThreads) + 4;

struct Subject {
  std::string session;
  std::string event;
};

struct Write {
  const char* name;
  std::function<Json(const Subject&, int call)> args;
};

const std::vector<Write>& writes() {
  static const std::vector<Write> kinds = {
      {"rename_session", [](const Subject& s, int call) { return Json{{"id", s.session}, {"newName", "n" + std::to_string(call)}}; }},
      {"create_rule", [](const Subject&, int call) { return Json{{"rule", norvanta::testing::blocking_rule_json("r" + std::to_string(call))}}; }},
      {"set_ui_layout", [](const Subject&, int call) { return Json{{"key", "k" + std::to_string(call)}, {"value", "v"}}; }},
      {"set_traffic_tags", [](const Subject& s, int call) { return Json{{"id", s.event}, {"tags", {{{"name", "t" + std::to_string(call)}}}}}; }},
  };
  return kinds;
}

bool is_command_error(const Json& answer) { return answer.is_object() && answer.contains("technical_detail"); }

// The text under `key`, or "" when there is none.
std::string text_at(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

class QuickWritesTest : public CallingFixture {
 protected:
  Subject make_subject() {
    Subject subject{new_session("s"), ""};
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(subject.session), 5);
    state_->session_manager->flush();
    subject.event = first_event(subject.session);
    return subject;
  }

  // Every call answered on both roads.
  void expect_answered(const std::vector<Call>& calls) {
    for (const Call& call : calls) {
      if (!answers(call)) break;
    }
  }
};

TEST_F(QuickWritesTest, WritesWaitingForAnotherProgramsLockLeaveTheThreadsToTheOtherCommands) {
  const struct {
    const char* name;
    bool released;  // let go while the writes wait; otherwise held until every write has answered
  } cases[] = {{"lock let go", true}, {"lock held past the busy timeout", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Subject subject = make_subject();
    const Subject other = make_subject();
    const std::size_t rules_before = ok("list_rules").size();
    HeldStore held(state_, StoreHold::lock_held);
    std::vector<Call> write_calls;
    for (int i = 0; i < kWrites; ++i) {
      const Write& write = writes()[static_cast<std::size_t>(i) % writes().size()];
      write_calls.push_back(start(write.name, write.args(subject, i), i % 2 == 1));
    }

    expect_answered(ask_on_both_roads(quick_reads(other.session, other.event)));
    int writes_answered = 0;
    for (const Call& call : write_calls) writes_answered += call.ready() ? 1 : 0;
    EXPECT_EQ(writes_answered, 0) << "a write answered before the reads while the lock was held";

    if (c.released) held.release();
    int succeeded = 0;
    int busy = 0;
    for (const Call& call : write_calls) {
      if (!answers(call)) continue;
      const Json answer = Json::parse(call.answered.get());
      const bool failed = is_command_error(answer);
      const bool locked =
          failed && answer["technical_detail"].get<std::string>().find("database is locked") != std::string::npos;
      succeeded += failed ? 0 : 1;
      busy += locked ? 1 : 0;
      EXPECT_EQ(failed, locked) << call.name << ": " << answer.dump();
    }
    EXPECT_EQ(succeeded, c.released ? kWrites : 0);
    EXPECT_EQ(busy, c.released ? 0 : kWrites);
    held.release();
    // Each write took effect once: the rules made are one per call that got through.
    EXPECT_EQ(ok("list_rules").size() - rules_before,
              c.released ? static_cast<std::size_t>(kWrites) / writes().size() : 0u);
    if (HasFailure()) return;
  }
}

// A composer send writes its history entry on the write queue after the exchange: with more sends
// than threads waiting for another program's lock, the reads answer while none of the sends has,
// and once the lock goes every send answers with its entry in history, each written once. The
// target refuses connections, so only the write waits.
TEST_F(QuickWritesTest, ComposerSendsWaitingToRecordTheirHistoryLeaveTheThreadsToTheOtherCommands) {
  const Subject other = make_subject();
  composer::ComposerRequest request = composer::new_composer_request();
  request.url = "http://127.0.0.1:1/refused";
  const Json request_json = composer::composer_request_json<Json>(request);
  HeldStore held(state_, StoreHold::lock_held);
  std::vector<Call> sends;
  for (int i = 0; i < kWrites; ++i) sends.push_back(start("send_composer_request", {{"request", request_json}}, i % 2 == 1));

  expect_answered(ask_on_both_roads(quick_reads(other.session, other.event)));
  int sends_answered = 0;
  for (const Call& call : sends) sends_answered += call.ready() ? 1 : 0;
  EXPECT_EQ(sends_answered, 0) << "a send answered before the reads while the lock was held";

  held.release();
  for (const Call& call : sends) {
    if (!answers(call)) continue;
    EXPECT_TRUE(Json::parse(call.answered.get()).contains("execution_id")) << call.answered.get();
  }
  EXPECT_EQ(ok("list_composer_history").size(), static_cast<std::size_t>(kWrites));
}

// Another program takes the write lock the moment the shared connection has committed a write
// that a second write of the same command follows: the composer's history entry is inserted, and
// its trim of the history then meets the lock.
class LockAfterCommit {
 public:
  LockAfterCommit(const std::shared_ptr<AppState>& state, std::string committed_when)
      : state_(state), committed_when_(std::move(committed_when)) {
    EXPECT_EQ(sqlite3_open(state->db.file_path().c_str(), &outside_), SQLITE_OK);
    sqlite3_busy_timeout(outside_, 10'000);
    sqlite3_wal_hook(state->db.lock()->raw(), &LockAfterCommit::on_commit, this);
  }
  ~LockAfterCommit() {
    sqlite3_wal_hook(state_->db.lock()->raw(), nullptr, nullptr);
    release();
    sqlite3_close(outside_);
  }
  LockAfterCommit(const LockAfterCommit&) = delete;
  LockAfterCommit& operator=(const LockAfterCommit&) = delete;

  // Ready once the lock is taken.
  std::shared_future<void> taken() const { return taken_future_; }
  void release() {
    if (held_) sqlite3_exec(outside_, "COMMIT", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  // Called on the committing thread once its transaction has ended (no lock of it left).
  static int on_commit(void* self, sqlite3*, const char*, int) {
    auto& hook = *static_cast<LockAfterCommit*>(self);
    if (hook.held_ || hook.was_taken_ || !hook.condition_holds()) return SQLITE_OK;
    EXPECT_EQ(sqlite3_exec(hook.outside_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    hook.held_ = true;
    hook.was_taken_ = true;
    hook.taken_promise_.set_value();
    return SQLITE_OK;
  }
  bool condition_holds() {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(outside_, committed_when_.c_str(), -1, &statement, nullptr);
    const bool holds = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_int64(statement, 0) > 0;
    sqlite3_finalize(statement);
    return holds;
  }

  std::shared_ptr<AppState> state_;
  std::string committed_when_;  // a query whose first column is positive once the write is committed
  sqlite3* outside_ = nullptr;
  std::atomic<bool> held_ = false;
  std::atomic<bool> was_taken_ = false;
  std::promise<void> taken_promise_;
  std::shared_future<void> taken_future_ = taken_promise_.get_future().share();
};

TEST_F(QuickWritesTest, AWriteThatChangedSomethingAndThenMeetsAnotherProgramsLockRunsOnce) {
  composer::ComposerRequest request = composer::new_composer_request();
  request.url = "http://127.0.0.1:1/refused";
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "desktop" : "bridge");
    ok("clear_composer_history");
    LockAfterCommit lock(state_, "SELECT count(*) FROM composer_history");
    const Call send = start("send_composer_request", {{"request", composer::composer_request_json<Json>(request)}}, desktop);
    ASSERT_EQ(lock.taken().wait_for(kFaultGuard), std::future_status::ready) << "the entry was never inserted";
    EXPECT_FALSE(send.ready()) << "the trim of the history did not meet the lock";
    lock.release();
    ASSERT_TRUE(answers(send));
    EXPECT_TRUE(Json::parse(send.answered.get()).contains("execution_id")) << send.answered.get();
    const Json history = ok("list_composer_history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], Json::parse(send.answered.get())["execution_id"]);
  }
}

// Two saves of one record, each on either road: the first comes while another program holds the
// write lock, the second once the first is in the queue; the lock is let go once both are. The
// record ends with the second's value.
struct Record {
  const char* kind;
  const char* save;
  std::function<Json(const Subject&, const std::string& value)> args;
  std::function<std::string(const Subject&)> stored;
};

TEST_F(QuickWritesTest, TwoSavesOfOneRecordEndWithTheSecondsValueWhenTheFirstWaitsForTheLock) {
  const std::string environment_id = Uuid::random_v4().to_string();
  const auto environment = [environment_id](const std::string& value) {
    return Json{{"id", environment_id},
                {"name", "env"},
                {"variables", Json::array({{{"name", "user"}, {"value", value}, {"secret", false}}})}};
  };
  const std::vector<Record> records = {
      {"composer environment", "save_composer_environment",
       [environment](const Subject&, const std::string& value) { return Json{{"environment", environment(value)}}; },
       [this](const Subject&) {
         const Json listed = ok("list_composer_environments");
         return listed.size() == 1 ? text_at(listed[0]["variables"][0], "value") : "";
       }},
      {"session name", "rename_session",
       [](const Subject& s, const std::string& value) { return Json{{"id", s.session}, {"newName", value}}; },
       [this](const Subject& s) { return text_at(ok("get_session", {{"id", s.session}})["metadata"], "name"); }},
      {"request notes", "set_traffic_notes",
       [](const Subject& s, const std::string& value) { return Json{{"id", s.event}, {"notes", value}}; },
       [this](const Subject& s) { return text_at(ok("get_traffic_event", {{"id", s.event}}), "notes"); }},
  };
  const Subject subject = make_subject();
  for (const Record& record : records) {
    for (const bool first_desktop : {false, true}) {
      for (const bool second_desktop : {false, true}) {
        SCOPED_TRACE(std::string(record.kind) + (first_desktop ? ", desktop" : ", bridge") +
                     (second_desktop ? " then desktop" : " then bridge"));
        HeldStore held(state_, StoreHold::lock_held);
        const Call first = start(record.save, record.args(subject, "An"), first_desktop);
        settle_bridge_starts();
        const Call second = start(record.save, record.args(subject, "Ann"), second_desktop);
        settle_bridge_starts();
        EXPECT_FALSE(first.ready());
        held.release();
        ASSERT_TRUE(answers(first) && answers(second));
        EXPECT_EQ(first.answered.get(), "null");
        EXPECT_EQ(second.answered.get(), "null");
        EXPECT_EQ(record.stored(subject), "Ann");
      }
    }
  }
}

// Beside a capture burst on the capture writer's own connection, and reads on both roads, quick
// writes that take the write lock (BEGIN IMMEDIATE) are never turned away to be tried again: the
// shared connection's count of refused transactions stays where it was.
TEST_F(QuickWritesTest, WritesBesideACaptureBurstAndReadsAreNeverTurnedAwayToTryAgain) {
  const Subject subject = make_subject();
  const std::string journey = ok("create_journey", {{"name", "j"}})["id"];
  const std::string rule = ok("create_rule", {{"rule", norvanta::testing::blocking_rule_json("r")}})["id"];
  std::atomic<bool> stop = false;
  std::thread burst([&, id = *Uuid::parse(new_session("recording"))] {
    while (!stop) engine::generate_dev_traffic(*state_->session_manager, id, 200);
  });
  const auto before = state_->session_manager->stored_batches();
  while (state_->session_manager->stored_batches() < before + 2) std::this_thread::yield();
  const std::uint64_t refused_before = state_->db.lock()->lock_refusals();

  constexpr int kRounds = 10;
  std::vector<Call> calls;
  for (int round = 0; round < kRounds; ++round) {
    const bool desktop = round % 2 == 1;
    calls.push_back(start("set_traffic_tags", {{"id", subject.event}, {"tags", {{{"name", "t" + std::to_string(round)}}}}}, desktop));
    calls.push_back(start("reorder_rules", {{"orderedIds", {rule}}}, desktop));
    calls.push_back(start("add_journey_step", {{"journeyId", journey}, {"trafficEventId", subject.event}, {"label", "s"}}, desktop));
    for (Call& read : ask_on_both_roads({{"list_sessions", Json::object()}, {"list_rules", Json::object()}})) {
      calls.push_back(std::move(read));
    }
  }
  for (const Call& call : calls) {
    if (!answers(call)) continue;
    EXPECT_FALSE(is_command_error(Json::parse(call.answered.get()))) << call.name << ": " << call.answered.get();
  }
  stop = true;
  burst.join();
  EXPECT_EQ(state_->db.lock()->lock_refusals(), refused_before);
  EXPECT_EQ(ok("get_journey", {{"id", journey}})["steps"].size(), static_cast<std::size_t>(kRounds));
}

// The write queue itself keeps the order, with the shared connection free: while a task holds the
// queue, no write that came starts (none answers, reads still do), and once it goes the steps of a
// journey added one per write, on either road in turn, stand in the order the writes came.
TEST_F(QuickWritesTest, WritesRunOneAtATimeInTheOrderTheyCameWithTheSharedConnectionFree) {
  const Subject subject = make_subject();
  const std::string journey = ok("create_journey", {{"name", "j"}})["id"];
  constexpr int kSteps = 8;
  std::vector<Call> steps;
  {
    ThreadsGate queue(*state_->quick_writes, 1);
    for (int i = 0; i < kSteps; ++i) {
      const bool desktop = i % 2 == 1;
      steps.push_back(start("add_journey_step",
                            {{"journeyId", journey}, {"trafficEventId", subject.event}, {"label", std::to_string(i)}},
                            desktop));
      if (!desktop) settle_bridge_starts();  // handed over before the next one comes
    }
    expect_answered(ask_on_both_roads({{"list_sessions", Json::object()}}));
    int answered = 0;
    for (const Call& call : steps) answered += call.ready() ? 1 : 0;
    EXPECT_EQ(answered, 0) << "a write ran while an earlier one held the write queue";
  }
  for (const Call& call : steps) {
    if (!answers(call)) return;
    EXPECT_FALSE(is_command_error(Json::parse(call.answered.get()))) << call.answered.get();
  }
  const Json stored = ok("get_journey", {{"id", journey}});  // kept: the loop reads into it
  std::vector<std::string> labels;
  for (const Json& step : stored["steps"]) labels.push_back(step["label"]);
  std::vector<std::string> expected;
  for (int i = 0; i < kSteps; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(labels, expected);
}

Json saved_request_args(const std::string& body_text) {
  composer::ComposerRequest request = composer::new_composer_request();
  request.method = "POST";
  request.url = "http://127.0.0.1:1/upload";
  request.body.value = composer::body::RawText{body_text};
  return Json{{"name", "large"}, {"description", nullptr}, {"tags", Json::array()},
              {"request", composer::composer_request_json<Json>(request)}};
}

// While every thread that prepares large writes is held (as a save of 150 MiB would hold one for
// seconds), a save carrying a body waits there, and the writes that came after it, on either
// road, answer first; once preparation goes on, the save answers and is stored.
TEST_F(QuickWritesTest, AWriteBehindALargeSaveAnswersWhileTheSaveIsPrepared) {
  const Subject subject = make_subject();
  const std::string doomed = new_session("doomed");
  for (const bool desktop : {false, true}) {
    SCOPED_TRACE(desktop ? "desktop" : "bridge");
    std::optional<Call> save;
    {
      ThreadsGate preparation(*state_->write_preparation, kWritePreparationThreads);
      save = start("save_composer_request", saved_request_args(std::string(1 << 20, 'x')), desktop);
      settle_bridge_starts();
      std::vector<Call> behind;
      behind.push_back(start("set_ui_layout", {{"key", "k"}, {"value", desktop ? "d" : "b"}}, desktop));
      behind.push_back(start("set_traffic_notes", {{"id", subject.event}, {"notes", "n"}}, desktop));
      if (desktop) behind.push_back(start("delete_session", {{"id", doomed}}, desktop));
      for (const Call& call : behind) {
        if (!answers(call)) return;
        EXPECT_EQ(call.answered.get(), "null") << call.name;
      }
      EXPECT_FALSE(save->ready()) << "the save was not prepared on its own threads";
    }
    ASSERT_TRUE(answers(*save));
    const Json saved = Json::parse(save->answered.get());
    ASSERT_TRUE(saved.contains("id")) << save->answered.get().substr(0, 300);
    const Json listed = ok("list_saved_composer_requests");
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const Json& s) { return s["id"] == saved["id"]; });
    ASSERT_NE(found, listed.end());
    EXPECT_EQ((*found)["request"]["body"]["text"].get<std::string>().size(), std::size_t{1} << 20);
  }
}

// Two updates of one saved request, the first carrying a far larger body (so that it is usually
// prepared last), both prepared at once: the record ends with the second, on either road.
TEST_F(QuickWritesTest, TwoUpdatesOfOneSavedRequestEndWithTheSecondWhateverTheirPreparationTakes) {
  const Json created = ok("save_composer_request", saved_request_args("first"));
  ASSERT_TRUE(created.contains("id"));
  for (const bool first_desktop : {false, true}) {
    for (const bool second_desktop : {false, true}) {
      SCOPED_TRACE(std::string(first_desktop ? "desktop" : "bridge") + (second_desktop ? " then desktop" : " then bridge"));
      Json large = created;
      large["request"]["body"]["text"] = std::string(8 << 20, 'l');
      Json small = created;
      small["request"]["body"]["text"] = "small";
      std::optional<Call> first;
      std::optional<Call> second;
      {
        ThreadsGate preparation(*state_->write_preparation, kWritePreparationThreads);
        first = start("update_saved_composer_request", {{"saved", large}}, first_desktop);
        settle_bridge_starts();
        second = start("update_saved_composer_request", {{"saved", small}}, second_desktop);
        settle_bridge_starts();
      }
      ASSERT_TRUE(answers(*first) && answers(*second));
      EXPECT_EQ(first->answered.get(), "null");
      EXPECT_EQ(second->answered.get(), "null");
      const Json listed = ok("list_saved_composer_requests");
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0]["request"]["body"]["text"], "small");
    }
  }
}

}  // namespace
}  // namespace norvanta::commands
