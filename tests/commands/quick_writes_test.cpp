// Quick commands that write while another program holds the store's write lock never take the
// threads or the connection the other commands need: with more such writes waiting than there are
// blocking-work threads, the quick reads answer on both roads while no write has; a write then
// gets through as soon as the lock is let go, or, when it is held past the busy timeout, answers
// the library's busy error as it always did. Each check is an order or a count, never a time.

#include "command_calls.hpp"
#include "composer/model.hpp"
#include "engine/dev_traffic.hpp"
#include "support/rule_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvanta::commands {
namespace {

// More than the blocking-work threads, so that writes holding them would starve the reads.
constexpr int kWrites = 8;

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

class QuickWritesTest : public CallingFixture {
 protected:
  Subject make_subject() {
    Subject subject{new_session("s"), ""};
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(subject.session), 5);
    state_->session_manager->flush();
    subject.event = ok("list_traffic_events", {{"args",
                                                {{"session_id", subject.session}, {"filter_text", ""},
                                                 {"sort_field", "timestamp"}, {"sort_direction", "asc"},
                                                 {"offset", 0}, {"limit", 1}}}})["events"][0]["id"];
    return subject;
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
    HeldStore held(state_, Hold::lock_held);
    std::vector<Call> write_calls;
    for (int i = 0; i < kWrites; ++i) {
      const Write& write = writes()[static_cast<std::size_t>(i) % writes().size()];
      write_calls.push_back(start(write.name, write.args(subject, i), i % 2 == 1));
    }

    for (const Call& quick : ask_quick_commands(Hold::lock_held)) {
      if (!answers(quick)) break;
    }
    int writes_answered = 0;
    for (const Call& call : write_calls) writes_answered += call.ready() ? 1 : 0;
    EXPECT_EQ(writes_answered, 0) << "a write answered before the reads while the lock was held";

    if (c.released) held.release();
    int succeeded = 0;
    int busy = 0;
    for (const Call& call : write_calls) {
      if (!answers(call)) continue;
      const Json answer = Json::parse(call.answered.get());
      const bool failed = answer.is_object() && answer.contains("technical_detail");
      const bool locked =
          failed && answer["technical_detail"].get<std::string>().find("database is locked") != std::string::npos;
      succeeded += failed ? 0 : 1;
      busy += locked ? 1 : 0;
      EXPECT_EQ(failed, locked) << call.name << ": " << answer.dump();
    }
    EXPECT_EQ(succeeded, c.released ? kWrites : 0);
    EXPECT_EQ(busy, c.released ? 0 : kWrites);
    held.release();
    if (c.released) {
      // Each write took effect once: the rules made are one per call.
      EXPECT_EQ(ok("list_rules").size(), static_cast<std::size_t>(kWrites / writes().size()));
    }
    if (HasFailure()) return;
  }
}

// A composer send writes its history entry after the exchange, and a lock another program holds
// makes it try again later rather than wait on a thread: with more sends than threads, the reads
// answer while none of the sends has, and once the lock goes every send answers with its entry in
// history, each written once. The target refuses connections, so only the write waits.
TEST_F(QuickWritesTest, ComposerSendsWaitingToRecordTheirHistoryLeaveTheThreadsToTheOtherCommands) {
  composer::ComposerRequest request = composer::new_composer_request();
  request.url = "http://127.0.0.1:1/refused";
  const Json request_json = composer::composer_request_json<Json>(request);
  HeldStore held(state_, Hold::lock_held);
  std::vector<Call> sends;
  for (int i = 0; i < kWrites; ++i) sends.push_back(start("send_composer_request", {{"request", request_json}}, i % 2 == 1));

  for (const Call& quick : ask_quick_commands(Hold::lock_held)) {
    if (!answers(quick)) break;
  }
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

}  // namespace
}  // namespace norvanta::commands
