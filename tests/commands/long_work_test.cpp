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

#include "command_calls.hpp"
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
  // It needs no shared connection: it reads on read connections and writes, if at all, through the
  // capture writer's own connection, so holding the shared connection does not hold it.
  bool without_the_shared_connection = false;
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
      {"generate_test_from_request", [](const Subject& s, int) { return Json{{"requestId", s.request}}; }, false, true},
      {"generate_documentation_from_request", [](const Subject& s, int) { return Json{{"requestId", s.request}}; },
       false, true},
      {"export_diagnosis_report", [](const Subject& s, int) { return Json{{"sessionId", s.session}}; }},
      {"generate_dev_test_data", [](const Subject& s, int) { return Json{{"sessionId", s.session}, {"count", 10}}; },
       false, true},
      {"clear_sessions", [](const Subject&, int) { return Json::object(); }},
  };
  return commands;
}

class LongWorkTest : public CallingFixture {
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
      if (h.hold == Hold::running && command.without_the_shared_connection) continue;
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
