// Commands that work on whole sessions never take the threads the other commands need: while six of
// them hold (each more than the blocking-work threads and the long-work threads together), the
// quick commands answer on both roads, and once the hold goes every long command answers and a
// copy is whole. Two holds:
//   - running: the long commands are in their work and wait for the store's shared connection,
//     which the test holds as one long step would; the quick commands that need no store answer.
//   - waiting for another program's lock: a second connection to the same file holds
//     BEGIN IMMEDIATE; the long commands that wait for it as long as it is held wait, and the quick
//     commands, the store's readers among them, answer.
// Each check is an order: every quick command has answered while no long command has.

#include "command_fixture.hpp"
#include "engine/dev_traffic.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::commands {
namespace {

namespace asio = boost::asio;

constexpr int kLongCalls = 6;
constexpr std::uint64_t kEvents = 200;
// Only a fault leaves a call unanswered this long.
constexpr auto kFaultGuard = std::chrono::seconds(60);

enum class Hold { running, lock_held };

// A HAR document of no entries: its import still makes and writes a session.
constexpr const char* kEmptyHar = R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[]}})";

// What the long commands work on: a session of kEvents events, one of its requests, and a session
// of its own for each delete.
struct Subject {
  std::string session;
  std::string request;
  std::vector<std::string> spare_sessions;
};

struct LongCommand {
  const char* name;
  std::function<Json(const Subject&, int call)> args;
  // It waits for another program's write lock for as long as that is held (the others fail after
  // the busy timeout, or do not write).
  bool waits_out_the_lock = false;
};

const std::vector<LongCommand>& long_commands() {
  static const std::vector<LongCommand> commands = {
      {"duplicate_session",
       [](const Subject& s, int call) { return Json{{"id", s.session}, {"name", "copy " + std::to_string(call)}}; },
       true},
      {"delete_session", [](const Subject& s, int call) { return Json{{"id", s.spare_sessions.at(call)}}; }},
      {"import_har", [](const Subject&, int) { return Json{{"harJson", kEmptyHar}}; }},
      {"export_session_har", [](const Subject& s, int) { return Json{{"sessionId", s.session}, {"sanitize", false}}; }},
      {"analyze_session", [](const Subject& s, int) { return Json{{"sessionId", s.session}}; }},
      {"generate_test_from_request", [](const Subject& s, int) { return Json{{"requestId", s.request}}; }},
      {"generate_documentation_from_request", [](const Subject& s, int) { return Json{{"requestId", s.request}}; }},
      {"export_diagnosis_report", [](const Subject& s, int) { return Json{{"sessionId", s.session}}; }},
      {"generate_dev_test_data", [](const Subject& s, int) { return Json{{"sessionId", s.session}, {"count", 10}}; }},
      {"clear_sessions", [](const Subject&, int) { return Json::object(); }},
  };
  return commands;
}

// A call in flight on either road; `answered` becomes ready with its answer's text.
struct Call {
  std::string name;
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::shared_future<std::string> answered = promise->get_future().share();
  bool ready() const { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

class LongWorkTest : public testing::CommandFixture {
 protected:
  Subject make_subject() {
    Subject subject;
    subject.session = new_session("large");
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(subject.session), kEvents);
    state_->session_manager->flush();
    subject.request = ok("list_traffic_events", {{"args",
                                                  {{"session_id", subject.session}, {"filter_text", ""},
                                                   {"sort_field", "timestamp"}, {"sort_direction", "asc"},
                                                   {"offset", 0}, {"limit", 1}}}})["events"][0]["id"];
    for (int i = 0; i < kLongCalls; ++i) subject.spare_sessions.push_back(new_session("spare"));
    return subject;
  }

  // Starts a call without waiting for it: on the bridge, or on the desktop channel.
  Call start(const std::string& name, const Json& args, bool desktop) {
    Call call{name};
    if (desktop) {
      auto promise = call.promise;
      ReplyChannel reply([promise](std::string text) { promise->set_value(std::move(text)); },
                         [promise](OrderedJson error) { promise->set_value(to_json_text(error)); });
      EXPECT_TRUE(handle_command({&command_table(), state_, pool_.get_executor()}, CommandCall{name, args, reply}));
    } else {
      asio::co_spawn(pool_, bridge::dispatch(command_table(), state_, name, args),
                     [promise = call.promise](std::exception_ptr, std::expected<std::string, bridge::BridgeError> answer) {
                       promise->set_value(answer ? *answer : to_json_text(answer.error().body));
                     });
    }
    return call;
  }

  static bool answers(const Call& call) {
    const bool answered = call.answered.wait_for(kFaultGuard) == std::future_status::ready;
    EXPECT_TRUE(answered) << call.name << " gave no answer";
    return answered;
  }

  // The quick commands that answer under `hold`, each asked on both roads.
  std::vector<Call> ask_quick_commands(Hold hold) {
    std::vector<std::pair<std::string, Json>> quick = {{"get_proxy_status", Json::object()}, {"stop_proxy", Json::object()}};
    if (hold == Hold::lock_held) {
      quick.push_back({"list_sessions", Json::object()});
      quick.push_back({"list_rules", Json::object()});
      quick.push_back({"list_traffic_events",
                       {{"args",
                         {{"session_id", nullptr}, {"filter_text", ""}, {"sort_field", "timestamp"},
                          {"sort_direction", "asc"}, {"offset", 0}, {"limit", 50}}}}});
    }
    std::vector<Call> calls;
    for (const bool desktop : {false, true}) {
      for (const auto& [name, args] : quick) calls.push_back(start(name, args, desktop));
    }
    return calls;
  }
};

// Holds the store's shared connection, or another program's write lock, until released.
class HeldStore {
 public:
  HeldStore(const std::shared_ptr<AppState>& state, Hold hold) {
    if (hold == Hold::running) {
      connection_.emplace(state->db.lock());
      return;
    }
    EXPECT_EQ(sqlite3_open(state->db.file_path().c_str(), &outside_), SQLITE_OK);
    sqlite3_busy_timeout(outside_, 10'000);  // the program's own writers may hold the lock for a moment
    EXPECT_EQ(sqlite3_exec(outside_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldStore() { release(); }
  HeldStore(const HeldStore&) = delete;
  HeldStore& operator=(const HeldStore&) = delete;

  void release() {
    connection_.reset();
    if (outside_ != nullptr) {
      sqlite3_exec(outside_, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(outside_);
      outside_ = nullptr;
    }
  }

 private:
  std::optional<storage::LockedConnection> connection_;
  sqlite3* outside_ = nullptr;
};

TEST_F(LongWorkTest, QuickCommandsAnswerWhileLongCommandsRunOrWaitForAnotherProgramsLock) {
  const struct {
    const char* name;
    Hold hold;
  } holds[] = {{"running", Hold::running}, {"waiting for another program's lock", Hold::lock_held}};
  ok("set_dev_test_data_enabled", {{"enabled", true}});
  for (const auto& h : holds) {
    for (const auto& command : long_commands()) {
      if (h.hold == Hold::lock_held && !command.waits_out_the_lock) continue;
      SCOPED_TRACE(std::string(command.name) + ", " + h.name);
      const Subject subject = make_subject();
      HeldStore held(state_, h.hold);
      std::vector<Call> long_calls;
      for (int i = 0; i < kLongCalls; ++i) long_calls.push_back(start(command.name, command.args(subject, i), i % 2 == 1));

      for (const Call& quick : ask_quick_commands(h.hold)) {
        if (!answers(quick)) break;
      }
      int long_answered = 0;
      for (const Call& call : long_calls) long_answered += call.ready() ? 1 : 0;
      EXPECT_EQ(long_answered, 0) << "a long command answered while the store was held";

      held.release();
      for (const Call& call : long_calls) {
        if (!answers(call)) continue;
        if (command.name == std::string_view("duplicate_session")) {
          const Json copy = Json::parse(call.answered.get());
          EXPECT_EQ(copy["metadata"]["request_count"], kEvents) << call.answered.get();
        }
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace norvanta::commands
