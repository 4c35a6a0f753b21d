// Commands that write the store while the capture writer stores a burst of exchanges on its own
// connection: none of them may fail with "database is locked". A transaction that reads before it
// writes used to, about once in a hundred runs at rest and most of the time beside a busy proxy.
// The loops here are short; bench/busy_store_bench.cpp runs the long ones.

#include "command_fixture.hpp"
#include "engine/dev_traffic.hpp"
#include "support/rule_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace norvanta::commands {
namespace {

constexpr int kRuns = 8;

std::string har_document(int n) {
  Json entry = {{"startedDateTime", "2025-01-01T00:00:00Z"},
                {"time", 5},
                {"request",
                 {{"method", "GET"}, {"url", "https://a.example/" + std::to_string(n)}, {"httpVersion", "HTTP/1.1"},
                  {"cookies", Json::array()}, {"headers", Json::array()}, {"queryString", Json::array()},
                  {"headersSize", -1}, {"bodySize", 0}}},
                {"response",
                 {{"status", 200}, {"statusText", "OK"}, {"httpVersion", "HTTP/1.1"}, {"cookies", Json::array()},
                  {"headers", Json::array()}, {"content", {{"size", 0}, {"mimeType", "text/plain"}}},
                  {"redirectURL", ""}, {"headersSize", -1}, {"bodySize", 0}}},
                {"cache", Json::object()},
                {"timings", {{"send", 1}, {"wait", 3}, {"receive", 1}}}};
  return Json{{"log", {{"version", "1.2"}, {"creator", {{"name", "t"}, {"version", "1"}}}, {"entries", {entry, entry}}}}}
      .dump();
}

class BusyStoreTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    subject_ = new_session("subject");
    engine::generate_dev_traffic(*state_->session_manager, *Uuid::parse(subject_), 60);
    events_ = ok("list_traffic_events", {{"args", {{"session_id", subject_}, {"filter_text", ""}, {"sort_field", "timestamp"},
                                                   {"sort_direction", "asc"}, {"offset", 0}, {"limit", 10}}}})["events"];
    ASSERT_GE(events_.size(), 2u);
    const std::string recording = new_session("recording");
    burst_ = std::thread([this, id = *Uuid::parse(recording)] {
      while (!stop_) engine::generate_dev_traffic(*state_->session_manager, id, 400);
    });
    // The burst commits before the commands run.
    const auto before = state_->session_manager->stored_batches();
    while (state_->session_manager->stored_batches() < before + 3) std::this_thread::yield();
  }
  void TearDown() override {
    stop_ = true;
    if (burst_.joinable()) burst_.join();
    CommandFixture::TearDown();
  }

  std::string event_id(std::size_t i) const { return events_[i]["id"]; }

  // Runs the steps in turn, kRuns times; each step's calls must succeed (`ok`).
  void run_each(const std::vector<std::function<void()>>& steps) {
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
      for (const auto& step : steps) step();
    }
  }

  std::string subject_;
  Json events_;
  std::atomic<bool> stop_ = false;
  std::thread burst_;
};

TEST_F(BusyStoreTest, FindingsAreWrittenBesideACaptureBurst) {
  run_each({[&] { ok("analyze_session", {{"sessionId", subject_}}); },
            [&] { ok("analyze_request", {{"requestId", event_id(0)}}); }});
}

TEST_F(BusyStoreTest, JourneysAreEditedBesideACaptureBurst) {
  const std::string journey = ok("create_journey", {{"name", "j"}})["id"];
  run_each({[&] {
    ok("add_journey_step", {{"journeyId", journey}, {"trafficEventId", event_id(0)}, {"label", "a"}});
    const Json steps = ok("get_journey", {{"id", journey}})["steps"];
    if (steps.empty()) {
      ADD_FAILURE() << "no step";
      return;
    }
    const std::string step = steps[0]["id"];
    ok("reorder_journey_steps", {{"journeyId", journey}, {"orderedStepIds", {step}}});
    ok("remove_journey_step", {{"journeyId", journey}, {"stepId", step}});
    ok("rename_journey", {{"id", journey}, {"name", "k"}});
  }});
}

TEST_F(BusyStoreTest, RulesAreChangedBesideACaptureBurst) {
  const std::string rule = ok("create_rule", {{"rule", norvanta::testing::blocking_rule_json("first")}})["id"];
  const Json exported = ok("export_rules");
  run_each({[&] { ok("create_rule", {{"rule", norvanta::testing::blocking_rule_json("more")}}); },
            [&] { ok("reorder_rules", {{"orderedIds", {rule}}}); },
            [&] { ok("reset_rule_statistics", {{"id", rule}}); },
            [&] { ok("import_rules", {{"export", exported}}); }});
}

TEST_F(BusyStoreTest, SessionsAreImportedCopiedAndDeletedBesideACaptureBurst) {
  int n = 0;
  run_each({[&] { ok("import_har", {{"harJson", har_document(++n)}}); },
            [&] { ok("import_har", {{"harJson", har_document(++n)}, {"targetSessionId", subject_}}); },
            [&] {
              const std::string copy = ok("duplicate_session", {{"id", subject_}, {"name", "copy"}})["id"];
              ok("delete_session", {{"id", copy}});
            },
            [&] { ok("rename_session", {{"id", subject_}, {"newName", "subject " + std::to_string(n)}}); }});
}

TEST_F(BusyStoreTest, EventsAndSettingsAreSavedBesideACaptureBurst) {
  run_each({[&] { ok("set_traffic_tags", {{"id", event_id(1)}, {"tags", {{{"name", "t"}, {"color", "#ff0000"}}}}}); },
            [&] { ok("set_traffic_notes", {{"id", event_id(1)}, {"notes", "n"}}); },
            [&] {
              ok("set_metric_thresholds",
                 {{"thresholds", {{"slow_ms", 900}, {"large_bytes", 2048}, {"error_status_min", 500}}}});
            },
            [&] { ok("set_ui_layout", {{"key", "traffic_table_columns"}, {"value", "[]"}}); },
            [&] { ok("set_composer_history_limit", {{"limit", 40}}); }});
}

}  // namespace
}  // namespace norvanta::commands
