// Commands that read or write whole sessions never take the threads the quick commands need. The
// table holds every command whose class is neither a quick read nor a quick write (checked against
// the command table). Each row's calls go on one road, more of them than the blocking-work threads,
// while they are held:
//   - threads busy: every thread of the row's class (heavy reads, long work) runs other work;
//   - a step running: the store's shared connection is held as one step of long work holds it
//     (the rows whose work waits for it);
//   - waiting for another program's lock: a second connection to the file holds BEGIN IMMEDIATE
//     (the rows that write).
// Meanwhile the quick commands answer on both roads: the proxy's state, the session list, a
// listing page of another session, a command about one request of it, and, while only threads
// are busy, the marking of a delete (which needs the write lock and the shared connection). Each
// check is an order: every quick command has answered while no held call has. Once the hold goes,
// every held call answers without an error, and a copy is whole.

#include "command_calls.hpp"
#include "engine/dev_traffic.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace norvanta::commands {
namespace {

constexpr int kHeldCalls = static_cast<int>(kBlockingWorkThreads) + 2;
constexpr std::uint64_t kEvents = 200;

// A HAR document of no entries: its import still makes and writes a session.
constexpr const char* kEmptyHar = R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[]}})";

// What the held commands work on: a session of kEvents events and one of its requests; the quick
// commands read another session.
struct Subject {
  std::string session;
  std::string request;
  std::string other_session;
  std::string other_request;
  std::string generated_into;  // where generated data goes, so that the session keeps kEvents
};

enum class HeldBy { threads_busy, step_running, lock_held };

struct Row {
  const char* name;
  std::function<Json(const Subject&, int call)> args;
  bool waits_for_shared_connection = false;  // held while a step holds the shared connection
  bool writes = false;                       // held while another program holds the write lock
};

Json of_session(const Subject& s) { return {{"session_id", s.session}}; }

const std::vector<Row>& rows() {
  using S = const Subject&;
  static const std::vector<Row> table = {
      // Heavy reads.
      {"get_performance_summary", [](S s, int) { return Json{{"query", of_session(s)}}; }},
      {"get_performance_timeseries", [](S s, int) { return Json{{"query", of_session(s)}, {"bucketSeconds", 60}}; }},
      {"list_slow_requests", [](S s, int) { return Json{{"query", of_session(s)}, {"limit", 10}}; }},
      {"list_endpoint_stats", [](S s, int) { return Json{{"query", of_session(s)}, {"sortBy", "COUNT"}, {"limit", 10}}; }},
      {"list_host_stats", [](S s, int) { return Json{{"query", of_session(s)}, {"limit", 10}}; }},
      {"list_error_groups", [](S s, int) { return Json{{"query", of_session(s)}, {"groupBy", "STATUS"}, {"limit", 10}}; }},
      {"get_waterfall", [](S s, int) { return Json{{"query", of_session(s)}, {"limit", 10}}; }},
      {"get_critical_path", [](S s, int) { return Json{{"query", of_session(s)}, {"limit", 10}}; }},
      {"list_request_dependencies", [](S s, int) { return Json{{"query", of_session(s)}, {"limit", 10}}; }},
      {"detect_retries", [](S s, int) { return Json{{"query", of_session(s)}, {"windowSeconds", 5}, {"limit", 10}}; }},
      {"detect_duplicates", [](S s, int) { return Json{{"query", of_session(s)}, {"limit", 10}}; }},
      {"get_websocket_performance_summary", [](S s, int) { return Json{{"sessionId", s.session}}; }},
      {"compare_sessions", [](S s, int) { return Json{{"sessionA", s.session}, {"sessionB", s.other_session}}; }},
      {"list_endpoint_regressions",
       [](S s, int) { return Json{{"sessionA", s.session}, {"sessionB", s.other_session}, {"limit", 10}}; }},
      {"export_performance_report", [](S s, int) { return Json{{"query", of_session(s)}}; }},
      {"reconstruct_estimated_journey", [](S s, int) { return Json{{"query", of_session(s)}, {"maxGapSeconds", 5}}; }},
      {"export_session_har", [](S s, int) { return Json{{"sessionId", s.session}, {"sanitize", false}}; }},
      {"export_traffic_events_har", [](S s, int) { return Json{{"ids", {s.request}}, {"sanitize", true}}; }},
      {"ask_ai_assistant", [](S s, int) { return Json{{"question", "why is it slow?"}, {"sessionId", s.session}}; }},
      // Heavy reads that store their findings.
      {"analyze_session", [](S s, int) { return Json{{"sessionId", s.session}}; }, false, true},
      {"export_diagnosis_report", [](S s, int) { return Json{{"sessionId", s.session}}; }, false, true},
      // Long work. Generated data goes through the capture writer's own connection, not the shared one.
      {"duplicate_session",
       [](S s, int call) { return Json{{"id", s.session}, {"name", "copy " + std::to_string(call)}}; }, true, true},
      {"import_har", [](S, int) { return Json{{"harJson", kEmptyHar}}; }, true, true},
      {"generate_dev_test_data", [](S s, int) { return Json{{"sessionId", s.generated_into}, {"count", 10}}; }, false, true},
  };
  return table;
}

std::size_t threads_of(CommandThreads threads) {
  return threads == CommandThreads::heavy_read ? kHeavyReadThreads : kLongWorkThreads;
}

bool is_command_error(const std::string& answer) {
  const Json parsed = Json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed.contains("technical_detail");
}

class LongWorkTest : public CallingFixture {
 protected:
  void SetUp() override {
    CallingFixture::SetUp();
    ok("set_dev_test_data_enabled", {{"enabled", true}});
    subject_.session = new_session("large");
    subject_.other_session = new_session("other");
    subject_.generated_into = new_session("generated");
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(subject_.session), kEvents);
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(subject_.other_session), 5);
    state_->session_manager->flush();
    subject_.request = first_event(subject_.session);
    subject_.other_request = first_event(subject_.other_session);
  }

  // Holds `row`'s calls as `held_by` says, on one road, and checks the order of the answers.
  void check(const Row& row, HeldBy held_by, bool desktop) {
    const CommandEntry* entry = command_table().find(row.name);
    ASSERT_NE(entry, nullptr);
    const std::string spares[] = {new_session("spare"), new_session("spare")};

    std::optional<ThreadsGate> gate;
    std::optional<HeldStore> store;
    if (held_by == HeldBy::threads_busy) {
      gate.emplace(command_threads(*state_, entry->threads), threads_of(entry->threads));
    } else {
      store.emplace(state_, held_by == HeldBy::step_running ? StoreHold::shared_connection : StoreHold::lock_held);
    }
    std::vector<Call> held;
    for (int i = 0; i < kHeldCalls; ++i) held.push_back(start(row.name, row.args(subject_, i), desktop));
    if (!desktop) settle_bridge_starts();

    std::vector<Call> quick_calls = ask_on_both_roads(quick_reads(subject_.other_session, subject_.other_request));
    if (held_by == HeldBy::threads_busy) {
      for (const bool on_desktop : {false, true}) {
        quick_calls.push_back(start("delete_session", {{"id", spares[on_desktop ? 1 : 0]}}, on_desktop));
      }
    }
    for (const Call& call : quick_calls) {
      if (!answers(call)) break;
    }
    int held_answered = 0;
    for (const Call& call : held) held_answered += call.ready() ? 1 : 0;
    EXPECT_EQ(held_answered, 0) << "a held call answered before the quick commands";
    for (const Call& call : quick_calls) {
      if (call.name == "delete_session" && call.ready()) {
        EXPECT_EQ(call.answered.get(), "null");
      }
    }

    if (gate) gate->open();
    if (store) store->release();
    for (const Call& call : held) {
      if (!answers(call)) continue;
      EXPECT_FALSE(is_command_error(call.answered.get())) << call.answered.get().substr(0, 500);
      if (row.name == std::string_view("duplicate_session")) {
        EXPECT_EQ(Json::parse(call.answered.get())["metadata"]["request_count"], kEvents);
      }
    }
  }

  Subject subject_;
};

TEST_F(LongWorkTest, TheTableHoldsEveryCommandThatIsNeitherAQuickReadNorAQuickWrite) {
  std::set<std::string> in_rows;
  for (const Row& row : rows()) in_rows.insert(row.name);
  std::set<std::string> in_table;
  for (const std::string& name : command_table().names()) {
    const CommandThreads threads = command_table().find(name)->threads;
    if (threads == CommandThreads::heavy_read || threads == CommandThreads::long_work) in_table.insert(name);
  }
  EXPECT_EQ(in_rows, in_table);
}

TEST_F(LongWorkTest, QuickCommandsAnswerWhileHeavyReadsAndLongWorkRunOrWaitForAnotherProgramsLock) {
  const struct {
    const char* name;
    HeldBy held_by;
  } holds[] = {{"threads busy", HeldBy::threads_busy},
               {"a step running", HeldBy::step_running},
               {"waiting for another program's lock", HeldBy::lock_held}};
  for (const auto& hold : holds) {
    for (const Row& row : rows()) {
      if (hold.held_by == HeldBy::step_running && !row.waits_for_shared_connection) continue;
      if (hold.held_by == HeldBy::lock_held && !row.writes) continue;
      for (const bool desktop : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + ", " + hold.name + (desktop ? ", desktop" : ", bridge"));
        check(row, hold.held_by, desktop);
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace norvanta::commands
