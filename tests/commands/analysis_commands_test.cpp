#include "analysis/analytics_fixture.hpp"
#include "command_fixture.hpp"
#include "storage/session_copy.hpp"
#include "storage/session_removal.hpp"

#include <gtest/gtest.h>

#include <set>

namespace norvanta::commands {
namespace {

using analysis::testing::Exchange;

// The performance and journey commands on the bridge's road, over exchanges the store writes row
// by row into the database file the program opens.
class AnalysisCommandsTest : public testing::CommandFixture {
 protected:
  std::filesystem::path data_dir() const override { return store.dir.path(); }

  analysis::testing::AnalyticsDatabase store;
};

const Json kAll = Json::object();
CommandError bad_uuid(std::string text) { return {"That request or session could not be found.", "invalid UUID: " + text}; }
CommandError bad_time(std::string text) {
  return {"That date/time could not be understood.", "invalid RFC3339 timestamp: " + text};
}

TEST_F(AnalysisCommandsTest, ThresholdsApplyFromTheNextCallAndRefusedOnesStoreNothing) {
  EXPECT_EQ(ok("get_metric_thresholds"), Json::parse(R"({"slow_ms":1000.0,"large_bytes":1048576,"error_status_min":400})"));
  const Uuid session = store.add_session();
  store.add(session, {.status = 404, .total_ms = 800});
  EXPECT_EQ(ok("get_performance_summary", {{"query", kAll}})["failed_requests"], 1);
  EXPECT_EQ(ok("list_slow_requests", {{"query", kAll}, {"limit", 10}}).size(), 0u);

  EXPECT_EQ(ok("set_metric_thresholds", {{"thresholds", {{"slow_ms", 800}, {"large_bytes", 2048}, {"error_status_min", 500}}}}),
            nullptr);
  EXPECT_EQ(ok("get_metric_thresholds"), Json::parse(R"({"slow_ms":800.0,"large_bytes":2048,"error_status_min":500})"));
  EXPECT_EQ(ok("get_performance_summary", {{"query", kAll}})["failed_requests"], 0);
  EXPECT_EQ(ok("list_slow_requests", {{"query", kAll}, {"limit", 10}}).size(), 1u);
  EXPECT_EQ(ok("list_slow_requests", {{"query", kAll}, {"thresholdMs", 800.5}, {"limit", 10}}).size(), 0u);
  EXPECT_EQ(ok("get_metrics_summary", kAll)["error_count"], 0);

  const std::pair<Json, std::string> refused[] = {
      {{{"slow_ms", 1}, {"large_bytes", 1}}, "missing field `error_status_min`"},
      {{{"slow_ms", 1}, {"large_bytes", 1}, {"error_status_min", 70000}}, "invalid value: integer `70000`, expected u16"},
      {{{"slow_ms", 1}, {"large_bytes", -1}, {"error_status_min", 1}}, "invalid value: integer `-1`, expected u64"},
      {{{"slow_ms", 1}, {"large_bytes", 1.5}, {"error_status_min", 1}}, "invalid type: floating point `1.5`, expected u64"},
      {Json::array({1, 2}), "invalid length 2, expected struct MetricThresholds with 3 elements"},
  };
  for (const auto& [thresholds, text] : refused) {
    EXPECT_EQ(refusal("set_metric_thresholds", {{"thresholds", thresholds}}), text);
  }
  EXPECT_EQ(ok("get_metric_thresholds")["slow_ms"], 800.0);

  for (std::string_view stored : {R"({"slow_ms":5,"large_bytes":1})",
                                  R"({"slow_ms":5,"large_bytes":1,"error_status_min":450,"slow_ms":6})", "not json"}) {
    store.exec("UPDATE settings SET value = ?1 WHERE key = 'metric_thresholds'",
               [&](storage::Statement& s) { s.bind(1, stored); });
    EXPECT_EQ(ok("get_metric_thresholds"), Json::parse(R"({"slow_ms":1000.0,"large_bytes":1048576,"error_status_min":400})"))
        << stored;
  }
}

TEST_F(AnalysisCommandsTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  const std::string missing = Uuid::random_v4().to_string();
  const std::tuple<std::string, Json, CommandError> cases[] = {
      {"get_performance_summary", {{"query", {{"session_id", "abc"}, {"since", "yesterday"}}}}, bad_uuid("abc")},
      {"get_performance_summary", {{"query", {{"session_id", ""}}}}, bad_uuid("")},
      {"get_performance_summary", {{"query", {{"since", ""}}}}, bad_time("")},
      {"get_waterfall", {{"query", {{"since", "2024-05-01T10:00:00Z"}, {"until", "later"}}}, {"limit", 1}}, bad_time("later")},
      {"list_endpoint_stats", {{"query", {{"since", "x"}}}, {"sortBy", "count"}, {"limit", 1}}, bad_time("x")},
      {"list_endpoint_stats", {{"query", kAll}, {"sortBy", "count"}, {"limit", 1}},
       {"That sort option isn't supported.", "unknown sort_by: count"}},
      {"list_error_groups", {{"query", {{"until", "x"}}}, {"groupBy", "status"}, {"limit", 1}}, bad_time("x")},
      {"list_error_groups", {{"query", kAll}, {"groupBy", " STATUS"}, {"limit", 1}},
       {"That grouping isn't supported.", "unknown group_by:  STATUS"}},
      {"compare_sessions", {{"sessionA", "a"}, {"sessionB", "b"}}, bad_uuid("a")},
      {"list_endpoint_regressions", {{"sessionA", missing}, {"sessionB", ""}, {"limit", 1}}, bad_uuid("")},
      {"get_metrics_summary", {{"sessionId", ""}}, bad_uuid("")},
      {"export_performance_report", {{"query", {{"session_id", "abc"}}}}, bad_uuid("abc")},
      {"reconstruct_estimated_journey", {{"query", {{"since", "soon"}}}, {"maxGapSeconds", 1}}, bad_time("soon")},
      {"get_journey", {{"id", "nope"}}, bad_uuid("nope")},
      {"get_journey", {{"id", missing}}, {"Unable to load that journey.", "not found"}},
      {"get_journey_summary", {{"id", missing}}, {"Unable to load that journey.", "not found"}},
      {"delete_journey", {{"id", missing}}, {"Unable to delete the journey.", "not found"}},
      {"rename_journey", {{"id", missing}, {"name", "x"}}, {"Unable to rename the journey.", "not found"}},
      {"add_journey_step", {{"journeyId", missing}, {"trafficEventId", missing}}, {"Unable to add that step.", "not found"}},
      {"add_journey_step", {{"journeyId", missing}, {"trafficEventId", "e"}}, bad_uuid("e")},
      {"reorder_journey_steps", {{"journeyId", missing}, {"orderedStepIds", {missing}}},
       {"Unable to reload the journey.", "not found"}},
      {"reorder_journey_steps", {{"journeyId", "j"}, {"orderedStepIds", {"s"}}}, bad_uuid("j")},
      {"reorder_journey_steps", {{"journeyId", missing}, {"orderedStepIds", {missing, "s2", "s3"}}}, bad_uuid("s2")},
  };
  for (const auto& [command, args, error] : cases) EXPECT_EQ(failure(command, args), error) << command << " " << args;

  const std::tuple<std::string, Json, std::string> refused[] = {
      {"get_waterfall", {{"limit", 1}}, "missing field `query`"},
      {"get_waterfall", {{"query", "all"}, {"limit", 1}}, R"(invalid type: string "all", expected struct PerformanceQueryDto)"},
      {"get_waterfall", {{"query", {{"since", 5}}}, {"limit", 1}}, "invalid type: integer `5`, expected a string"},
      {"get_waterfall", {{"query", kAll}, {"limit", 4294967296}}, "invalid value: integer `4294967296`, expected u32"},
      {"get_waterfall", {{"query", kAll}, {"limit", 2.5}}, "invalid type: floating point `2.5`, expected u32"},
      {"list_slow_requests", {{"query", kAll}, {"thresholdMs", "5"}, {"limit", 1}}, R"(invalid type: string "5", expected f64)"},
      {"reconstruct_estimated_journey", {{"query", kAll}, {"maxGapSeconds", -1}}, "invalid value: integer `-1`, expected u32"},
      {"get_performance_summary", {{"query", Json::array({nullptr, nullptr})}},
       "invalid length 2, expected struct PerformanceQueryDto with 3 elements"},
  };
  for (const auto& [command, args, text] : refused) EXPECT_EQ(refusal(command, args), text) << command << " " << args;
}

TEST_F(AnalysisCommandsTest, LimitsClampBetweenOneAnd5000) {
  const Uuid session = store.add_session();
  for (int i = 0; i < 5003; ++i) {
    store.add(session, {.url = "https://a.test/" + std::to_string(i % 3), .host = "h" + std::to_string(i) + ".test",
                        .timestamp = analysis::testing::at_second(i % 3000), .status = 500, .total_ms = 1000.0 + i});
  }
  const std::pair<std::string, Json> limited[] = {
      {"get_waterfall", {{"query", kAll}}},
      {"list_request_dependencies", {{"query", kAll}}},
      {"list_slow_requests", {{"query", kAll}}},
      {"list_host_stats", {{"query", kAll}}},
      {"list_error_groups", {{"query", kAll}, {"groupBy", "HOST"}}},
  };
  for (auto [command, args] : limited) {
    for (auto [limit, expected] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {2, 2}, {100000, 5000}, {4294967295, 5000}}) {
      args["limit"] = limit;
      EXPECT_EQ(ok(command, args).size(), expected) << command << " limit " << limit;
    }
  }
  EXPECT_EQ(ok("list_endpoint_stats", {{"query", kAll}, {"sortBy", "P95"}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("detect_duplicates", {{"query", kAll}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("get_critical_path", {{"query", kAll}, {"limit", 0}})["path"].size(), 1u);
}

TEST_F(AnalysisCommandsTest, BoundsWithAnyOffsetAndFractionSelectBothEndsIncluded) {
  const Uuid session = store.add_session();
  // 08:00:00Z, 08:00:00.5Z, 08:00:01Z, 08:00:01.123456789Z, 08:00:02Z
  const char* stored[] = {"2024-05-01T08:00:00+00:00", "2024-05-01T08:00:00.500+00:00", "2024-05-01T08:00:01+00:00",
                          "2024-05-01T08:00:01.123456789+00:00", "2024-05-01T08:00:02+00:00"};
  std::vector<std::string> ids;
  for (const char* t : stored) ids.push_back(store.add(session, {.timestamp = t}));

  const std::tuple<std::string, std::string, std::set<int>> cases[] = {
      {"2024-05-01T10:00:00.5+02:00", "2024-05-01T02:30:01-05:30", {1, 2}},
      {"2024-05-01T10:00:00.500+02:00", "2024-05-01T02:30:01.123-05:30", {1, 2}},
      {"2024-05-01T10:00:00.500000+02:00", "2024-05-01T02:30:01.123456-05:30", {1, 2}},
      {"2024-05-01T10:00:00.500000000+02:00", "2024-05-01T02:30:01.123456789-05:30", {1, 2, 3}},
      {"2024-05-01T02:30:01.123456789-05:30", "2024-05-01T10:00:02+02:00", {3, 4}},
      {"2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00.000+02:00", {0}},
      {"2024-05-01T02:30:00.500000001-05:30", "2024-05-01T02:30:00.999999999-05:30", {}},
  };
  for (const auto& [since, until, expected] : cases) {
    const Json query = {{"since", since}, {"until", until}};
    std::set<int> got;
    for (const auto& entry : ok("get_waterfall", {{"query", query}, {"limit", 100}})) {
      got.insert(static_cast<int>(std::find(ids.begin(), ids.end(), entry["id"].get<std::string>()) - ids.begin()));
    }
    EXPECT_EQ(got, expected) << since << " .. " << until;
    EXPECT_EQ(ok("get_performance_summary", {{"query", query}})["total_requests"], expected.size());
    EXPECT_EQ(ok("reconstruct_estimated_journey", {{"query", query}, {"maxGapSeconds", 0}})["steps"].size(), expected.size());
    const Json report = ok("export_performance_report", {{"query", query}});
    EXPECT_EQ(report["query"], (Json{{"session_id", nullptr}, {"since", since}, {"until", until}}));  // echoed as sent
    EXPECT_EQ(report["summary"]["total_requests"], expected.size());
  }
}

TEST_F(AnalysisCommandsTest, ReportBundlesTheAnalysesUnderTheStoredThresholds) {
  const Uuid session = store.add_session();
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j <= i % 5; ++j) {
      store.add(session, {.url = "https://a.test/e" + std::to_string(i), .timestamp = analysis::testing::at_second(i),
                          .total_ms = 990.0 + i});
    }
  }
  const Json query = {{"session_id", session.to_string()}};
  Json report = ok("export_performance_report", {{"query", query}});
  std::vector<std::string> keys;
  for (auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "query", "slow_requests", "summary", "timeseries",
                                            "top_endpoints", "top_hosts"}));
  EXPECT_EQ(report["top_endpoints"].size(), 20u);
  for (const auto& endpoint : report["top_endpoints"]) EXPECT_GE(endpoint["count"], 2);  // the 6 single ones left out
  EXPECT_EQ(report["slow_requests"].size(), 50u);  // 990 + 10 and above, at most 50
  EXPECT_EQ(report["slow_requests"].back()["duration_ms"].get<double>() >= 1000.0, true);
  EXPECT_EQ(report["timeseries"].size(), 1u);
  EXPECT_TRUE(parse_time(report["generated_at"].get<std::string>()));

  ok("set_metric_thresholds", {{"thresholds", {{"slow_ms", 1015}, {"large_bytes", 1}, {"error_status_min", 400}}}});
  report = ok("export_performance_report", {{"query", query}});
  std::size_t expected = 0;
  for (int i = 25; i < 30; ++i) expected += i % 5 + 1;  // 990 + i >= 1015
  EXPECT_EQ(report["slow_requests"].size(), expected);
}

TEST_F(AnalysisCommandsTest, JourneysThroughTheCommands) {
  const Uuid session = store.add_session();
  const std::string e1 = store.add(session, {.host = "a.test", .timestamp = "2024-05-01T10:00:00+00:00", .total_ms = 10});
  const std::string e2 = store.add(session, {.host = "b.test", .timestamp = "2024-05-01T10:00:00.5+00:00", .total_ms = 10});

  Json journey = ok("create_journey", {{"name", ""}});
  EXPECT_EQ(journey["steps"], Json::array());
  EXPECT_EQ(journey["created_at"], journey["updated_at"]);
  const std::string id = journey["id"];
  journey = ok("add_journey_step", {{"journeyId", id}, {"trafficEventId", e1}, {"label", ""}});
  journey = ok("add_journey_step", {{"journeyId", id}, {"trafficEventId", e2}});
  journey = ok("add_journey_step", {{"journeyId", id}, {"trafficEventId", Uuid::random_v4().to_string()}});
  ASSERT_EQ(journey["steps"].size(), 3u);
  EXPECT_EQ(journey["steps"][0]["label"], "");
  EXPECT_EQ(journey["steps"][1]["label"], nullptr);
  const std::string s0 = journey["steps"][0]["id"], s1 = journey["steps"][1]["id"], s2 = journey["steps"][2]["id"];

  journey = ok("reorder_journey_steps", {{"journeyId", id}, {"orderedStepIds", {s2, s0}}});
  std::vector<std::string> order;
  for (const auto& step : journey["steps"]) order.push_back(step["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{s2, s0, s1}));
  const Json before = journey;
  journey = ok("set_journey_step_note", {{"journeyId", id}, {"stepId", s0}, {"note", "slow login"}});
  EXPECT_EQ(journey["updated_at"], before["updated_at"]);
  EXPECT_EQ(journey["steps"][1]["note"], "slow login");
  EXPECT_EQ(failure("rename_journey_step", {{"journeyId", Uuid::random_v4().to_string()}, {"stepId", s0}, {"label", "x"}}),
            (CommandError{"Unable to rename that step.", "not found"}));

  const Json summary = ok("get_journey_summary", {{"id", id}});
  EXPECT_EQ(summary["request_count"], 2);
  EXPECT_EQ(summary["total_duration_ms"], 510.0);
  EXPECT_EQ(summary["hosts_involved"], (Json{"a.test", "b.test"}));

  const Json estimated = ok("reconstruct_estimated_journey", {{"query", {{"session_id", session.to_string()}}}, {"maxGapSeconds", 0}});
  ASSERT_EQ(estimated["steps"].size(), 2u);
  EXPECT_EQ(estimated["steps"][1]["boundary_reason"], "Host changed from a.test to b.test");
  EXPECT_EQ(estimated["steps"][1]["timestamp"], "2024-05-01T10:00:00.500Z");

  EXPECT_EQ(ok("list_journeys").size(), 1u);
  EXPECT_EQ(ok("delete_journey", {{"id", id}}), nullptr);
  EXPECT_EQ(failure("delete_journey", {{"id", id}}), (CommandError{"Unable to delete the journey.", "not found"}));
  EXPECT_EQ(ok("list_journeys"), Json::array());
}


// A copy being written and a session being deleted hold rows that no analysis counts: the figures
// over the whole store are those of the listed sessions alone.
TEST_F(AnalysisCommandsTest, WholeStoreFiguresLeaveOutACopyBeingWrittenAndASessionBeingDeleted) {
  const Uuid listed = store.add_session();
  store.add(listed, {.status = 200, .total_ms = 100});
  store.add(listed, {.host = "other.test", .status = 404, .total_ms = 300, .error_state = "HTTP_ERROR"});
  // A copy of the listed session stopped after its first event (the stop is asked before its
  // session row, and then before each step): still being written.
  ASSERT_FALSE(storage::duplicate_session(
      state_->db, listed, "copy", [&] { return store.count("SELECT COUNT(*) FROM traffic_events") > 2; },
      storage::StepSize(1, 1)));
  const Uuid deleted = store.add_session();
  for (int i = 0; i < 3; ++i) store.add(deleted, {.host = "gone.test", .status = 500, .total_ms = 2000, .error_state = "HTTP_ERROR"});
  ASSERT_TRUE(storage::mark_session_deleted(state_->db, deleted));
  ASSERT_EQ(store.count("SELECT COUNT(*) FROM traffic_events"), 6) << "rows of both unseen sessions are stored";

  const Json summary = ok("get_performance_summary", {{"query", kAll}});
  EXPECT_EQ(summary["total_requests"], 2);
  EXPECT_EQ(summary["failed_requests"], 1);
  EXPECT_EQ(ok("list_slow_requests", {{"query", kAll}, {"thresholdMs", 150.0}, {"limit", 10}}).size(), 1u);
  std::set<std::string> hosts;
  for (const auto& host : ok("list_host_stats", {{"query", kAll}, {"limit", 10}})) hosts.insert(host["host"]);
  EXPECT_EQ(hosts, (std::set<std::string>{"api.test", "other.test"}));
  EXPECT_EQ(ok("list_error_groups", {{"query", kAll}, {"groupBy", "HOST"}, {"limit", 10}}).size(), 1u);
  EXPECT_EQ(ok("get_metrics_summary", kAll)["error_count"], 1);
}

}  // namespace
}  // namespace norvanta::commands
