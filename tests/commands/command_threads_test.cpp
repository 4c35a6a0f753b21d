// Where commands run, by mechanism (an order, never a time):
//   - every command that only reads (its class in the command table a quick or heavy read) reads
//     on a read connection: it answers on both roads while the store's shared connection, where
//     writes run, is held;
//   - a command's answer never waits for the work handed to its class's threads after its body:
//     once the body has run, the caller has its answer even while every thread of the class is
//     held by work queued behind it.

#include "command_calls.hpp"
#include "composer/model.hpp"
#include "engine/dev_traffic.hpp"
#include "support/rule_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::commands {
namespace {

// Work handed to every thread of a pool that holds it until opened, without waiting for it to start.
class QueuedHold {
 public:
  QueuedHold(boost::asio::thread_pool& pool, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) boost::asio::post(pool, [opened = opened_] { opened.wait(); });
  }
  ~QueuedHold() { gate_.set_value(); }
  QueuedHold(const QueuedHold&) = delete;
  QueuedHold& operator=(const QueuedHold&) = delete;

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_ = gate_.get_future().share();
};

std::size_t threads_of(CommandThreads threads) {
  switch (threads) {
    case CommandThreads::quick_read: return kBlockingWorkThreads;
    case CommandThreads::quick_write: return 1;
    case CommandThreads::heavy_read: return kHeavyReadThreads;
    case CommandThreads::long_work: return kLongWorkThreads;
    case CommandThreads::prepared_write: return kWritePreparationThreads;
  }
  return 1;
}

class CommandThreadsTest : public CallingFixture {
 protected:
  void SetUp() override {
    CallingFixture::SetUp();
    session_ = new_session("s");
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(session_), 20);
    state_->session_manager->flush();
    event_ = first_event(session_);
  }

  std::string session_;
  std::string event_;
};

TEST_F(CommandThreadsTest, AnAnswerNeverWaitsForWorkQueuedBehindItsBody) {
  const std::vector<Ask> calls = {
      {"list_sessions", Json::object()},
      {"get_performance_summary", {{"query", {{"session_id", session_}}}}},
      {"set_ui_layout", {{"key", "k"}, {"value", "v"}}},
  };
  for (const auto& [name, args] : calls) {
    for (const bool desktop : {false, true}) {
      SCOPED_TRACE(name + (desktop ? ", desktop" : ", bridge"));
      auto& pool = command_threads(*state_, command_table().find(name)->threads);
      const std::size_t threads = threads_of(command_table().find(name)->threads);
      std::optional<Call> call;
      {
        // Every thread of the class held: the body waits in the queue, and the holds after it
        // take every thread once it has run.
        ThreadsGate held(pool, threads);
        call = start(name, args, desktop);
        settle_bridge_starts();
        QueuedHold behind(pool, threads);
        held.open();
        ASSERT_TRUE(answers(*call));
      }
      EXPECT_FALSE(Json::parse(call->answered.get()).contains("technical_detail")) << call->answered.get();
    }
  }
}

// The commands of a read class that change the running system rather than read anything (they are
// checked where their own tests run against a temporary system).
const std::set<std::string>& touching_the_system() {
  static const std::set<std::string> names = {
      "open_browser",          "enable_system_proxy",      "disable_system_proxy",     "restore_previous_proxy",
      "install_certificate_trust", "remove_certificate_trust", "generate_certificate", "delete_certificate",
  };
  return names;
}

// Heavy reads that store what they found: they read on read connections, then hand their findings
// to the write queue, which waits for the shared connection as every write does.
const std::set<std::string>& storing_findings() {
  static const std::set<std::string> names = {"analyze_session", "export_diagnosis_report"};
  return names;
}

// The arguments of every command that only reads, on the subjects of the fixture.
std::map<std::string, Json> reading_calls(const std::string& session, const std::string& other_session,
                                          const std::string& event, const std::string& rule, const std::string& journey) {
  const std::string unknown = Uuid::random_v4().to_string();
  const Json query = {{"session_id", session}};
  const Json request = composer::composer_request_json<Json>(composer::new_composer_request());
  return {
      {"list_sessions", Json::object()},
      {"search_sessions", {{"query", "s"}}},
      {"get_session", {{"id", session}}},
      {"list_traffic_events",
       {{"args", {{"session_id", session}, {"filter_text", "GET"}, {"sort_field", "timestamp"}, {"sort_direction", "desc"},
                  {"offset", 0}, {"limit", 50}}}}},
      {"get_traffic_event", {{"id", event}}},
      {"load_traffic_body", {{"id", event}, {"part", "response"}}},
      {"list_bookmarked_traffic", {{"sessionId", session}}},
      {"get_metrics_summary", {{"sessionId", session}}},
      {"get_metric_thresholds", Json::object()},
      {"get_ui_layout", {{"key", "k"}}},
      {"get_proxy_status", Json::object()},
      {"get_proxy_safety_status", Json::object()},
      {"stop_proxy", Json::object()},
      {"pause_proxy", Json::object()},
      {"resume_proxy", Json::object()},
      {"get_https_exclusions", Json::object()},
      {"set_https_exclusions", {{"patterns", {"example.com"}}}},
      {"is_https_inspection_enabled", Json::object()},
      {"set_https_inspection_enabled", {{"enabled", false}}},
      {"is_dev_test_data_enabled", Json::object()},
      {"get_diagnostics", Json::object()},
      {"get_installed_browsers", Json::object()},
      {"get_system_proxy_status", Json::object()},
      {"get_certificate_status", Json::object()},
      {"export_certificate", Json::object()},
      {"list_rules", Json::object()},
      {"get_rule", {{"id", rule}}},
      {"export_rules", Json::object()},
      {"test_rule", {{"rule", norvanta::testing::blocking_rule_json("t")}, {"sample", {{"method", "GET"}, {"url", "http://a.example/"}}}}},
      {"list_journeys", Json::object()},
      {"get_journey", {{"id", journey}}},
      {"get_journey_summary", {{"id", journey}}},
      {"list_findings", {{"sessionId", session}, {"limit", 10}}},
      {"list_findings_for_request", {{"requestId", event}}},
      {"get_finding", {{"id", unknown}}},
      {"generate_test_from_request", {{"requestId", event}}},
      {"generate_documentation_from_request", {{"requestId", event}}},
      {"compare_requests_regression", {{"workingRequestId", event}, {"failingRequestId", event}}},
      {"list_composer_history", Json::object()},
      {"get_composer_history_limit", Json::object()},
      {"list_saved_composer_requests", Json::object()},
      {"list_composer_environments", Json::object()},
      {"duplicate_composer_request", {{"request", request}}},
      {"export_composer_request_snippets", {{"request", request}, {"environment", nullptr}}},
      {"import_curl_command", {{"command", "curl http://a.example/"}}},
      {"import_raw_http_request", {{"raw", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"}}},
      {"open_traffic_event_in_composer", {{"id", event}}},
      {"cancel_composer_send", {{"executionId", unknown}}},
      {"list_ws_connections", {{"sessionId", session}, {"limit", 10}}},
      {"get_ws_connection", {{"id", unknown}}},
      {"get_ws_connection_metrics", {{"connectionId", unknown}}},
      {"list_ws_messages", {{"connectionId", unknown}, {"limit", 10}, {"offset", 0}}},
      {"load_ws_message_body", {{"messageId", unknown}}},
      {"list_grpc_sessions", {{"sessionId", session}, {"limit", 10}}},
      {"get_grpc_session", {{"id", unknown}}},
      {"list_grpc_messages", {{"grpcSessionId", unknown}, {"limit", 10}, {"offset", 0}}},
      {"load_grpc_message_body", {{"messageId", unknown}}},
      {"search_grpc_sessions", {{"service", nullptr}, {"method", nullptr}, {"status", nullptr}, {"limit", 10}}},
      {"list_grpc_descriptors", Json::object()},
      // Heavy reads.
      {"get_performance_summary", {{"query", query}}},
      {"get_performance_timeseries", {{"query", query}, {"bucketSeconds", 60}}},
      {"list_slow_requests", {{"query", query}, {"limit", 10}}},
      {"list_endpoint_stats", {{"query", query}, {"sortBy", "COUNT"}, {"limit", 10}}},
      {"list_host_stats", {{"query", query}, {"limit", 10}}},
      {"list_error_groups", {{"query", query}, {"groupBy", "STATUS"}, {"limit", 10}}},
      {"get_waterfall", {{"query", query}, {"limit", 10}}},
      {"get_critical_path", {{"query", query}, {"limit", 10}}},
      {"list_request_dependencies", {{"query", query}, {"limit", 10}}},
      {"detect_retries", {{"query", query}, {"windowSeconds", 5}, {"limit", 10}}},
      {"detect_duplicates", {{"query", query}, {"limit", 10}}},
      {"get_websocket_performance_summary", {{"sessionId", session}}},
      {"compare_sessions", {{"sessionA", session}, {"sessionB", other_session}}},
      {"list_endpoint_regressions", {{"sessionA", session}, {"sessionB", other_session}, {"limit", 10}}},
      {"export_performance_report", {{"query", query}}},
      {"reconstruct_estimated_journey", {{"query", query}, {"maxGapSeconds", 5}}},
      {"export_session_har", {{"sessionId", session}, {"sanitize", false}}},
      {"export_traffic_events_har", {{"ids", {event}}, {"sanitize", true}}},
      {"ask_ai_assistant", {{"question", "why is it slow?"}, {"sessionId", session}}},
  };
}

// Driven by the command table: a command of a read class without a row here fails, so that a
// command added later is checked too. One call at a time, so that a command found waiting for the
// shared connection is named (and let go) before the next is asked.
TEST_F(CommandThreadsTest, EveryCommandThatOnlyReadsAnswersWhileTheSharedConnectionIsHeld) {
  // Only a command waiting for the held connection is unanswered this long.
  constexpr auto kBlockedAfter = std::chrono::seconds(30);
  const std::string other_session = new_session("other");
  const std::string rule = ok("create_rule", {{"rule", norvanta::testing::blocking_rule_json("r")}})["id"];
  const std::string journey = ok("create_journey", {{"name", "j"}})["id"];
  ok("add_journey_step", {{"journeyId", journey}, {"trafficEventId", event_}, {"label", "s"}});
  const auto calls = reading_calls(session_, other_session, event_, rule, journey);

  std::vector<std::string> blocked;
  for (const std::string& name : command_table().names()) {
    const CommandEntry& entry = *command_table().find(name);
    const bool reads = entry.threads == CommandThreads::quick_read || entry.threads == CommandThreads::heavy_read;
    if (!reads || entry.asynchronous || touching_the_system().contains(name) || storing_findings().contains(name)) {
      continue;
    }
    const auto args = calls.find(name);
    if (args == calls.end()) {
      ADD_FAILURE() << name << " only reads, and has no arguments in reading_calls";
      continue;
    }
    for (const bool desktop : {false, true}) {
      std::optional<HeldStore> held(std::in_place, state_, StoreHold::shared_connection);
      const Call call = start(name, args->second, desktop);
      if (call.answered.wait_for(kBlockedAfter) != std::future_status::ready) {
        blocked.push_back(name + (desktop ? " (desktop)" : " (bridge)"));
        held.reset();
        answers(call);
      }
    }
  }
  EXPECT_EQ(blocked, std::vector<std::string>{}) << "these waited for the shared connection";
}

}  // namespace
}  // namespace norvanta::commands
