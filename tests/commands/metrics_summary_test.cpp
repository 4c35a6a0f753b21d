#include "command_fixture.hpp"
#include "storage/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace norvanta::commands {
namespace {

// A HAR document of `statuses.size()` entries, the i-th answered with statuses[i] after i * 7.5 ms
// (status 0: no answer).
std::string har_document(const std::vector<int>& statuses) {
  std::string entries;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (!entries.empty()) entries += ",";
    entries += fmt::format(
        R"({{"startedDateTime":"2024-01-01T00:00:0{}Z","time":{},"request":{{"method":"GET","url":"https://h.test/{}",)"
        R"("httpVersion":"HTTP/1.1","headers":[],"queryString":[],"cookies":[],"headersSize":-1,"bodySize":0}},)"
        R"("response":{{"status":{},"statusText":"","httpVersion":"HTTP/1.1","headers":[],"cookies":[],)"
        R"("content":{{"size":{},"mimeType":"text/plain"}},"redirectURL":"","headersSize":-1,"bodySize":{}}},)"
        R"("cache":{{}},"timings":{{"send":0,"wait":{},"receive":0}}}})",
        i % 10, static_cast<double>(i) * 7.5, i, statuses[i], 100 * i, 100 * i, static_cast<double>(i) * 7.5);
  }
  return R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" + entries + "]}}";
}

// The metrics summary's kept figures after each way exchanges are stored or removed, on the
// bridge's road, against a new count of the store. Percentiles are compared where a scope is
// first asked for (later ones may be answered from the last computation).
class MetricsSummaryTest : public testing::CommandFixture {
 protected:
  Json fresh(const std::optional<std::string>& session) {
    const std::optional<Uuid> scope = session ? Uuid::parse(*session) : std::nullopt;
    auto computed = storage::compute_traffic_stats(state_->db, scope, *storage::load_metric_thresholds(state_->db));
    EXPECT_TRUE(computed.has_value());
    return Json::parse(to_json_text(storage::metrics_summary_json<OrderedJson>(computed.value_or(storage::MetricsSummary{}))));
  }
  static Json counts_of(Json summary) {
    for (const char* key : {"p50_ms", "p75_ms", "p90_ms", "p95_ms", "p99_ms"}) summary.erase(key);
    return summary;
  }
  void expect_kept(const std::optional<std::string>& session, bool first_asked) {
    const Json args = session ? Json{{"sessionId", *session}} : Json::object();
    const Json kept = ok("get_metrics_summary", args);
    if (first_asked) EXPECT_EQ(kept, fresh(session)) << (session ? *session : "whole store");
    else EXPECT_EQ(counts_of(kept), counts_of(fresh(session))) << (session ? *session : "whole store");
  }
};

TEST_F(MetricsSummaryTest, KeptFiguresEqualANewCountAfterEveryWayOfStoringAndRemoving) {
  const std::string recorded = new_session("recorded");
  ok("set_dev_test_data_enabled", {{"enabled", true}});
  const struct {
    const char* step;
    std::function<std::optional<std::string>()> act;  // the session it made, if any
  } steps[] = {
      {"generated capture", [&]() -> std::optional<std::string> {
         ok("generate_dev_test_data", {{"sessionId", recorded}, {"count", 40}});
         return std::nullopt;
       }},
      {"import into a new session", [&]() -> std::optional<std::string> {
         return ok("import_har", {{"harJson", har_document({200, 404, 0, 500, 201})}})["session"]["id"].get<std::string>();
       }},
      {"import into the recorded session", [&]() -> std::optional<std::string> {
         ok("import_har", {{"harJson", har_document({302, 0})}, {"targetSessionId", recorded}});
         return std::nullopt;
       }},
      {"duplicate", [&]() -> std::optional<std::string> {
         return ok("duplicate_session", {{"id", recorded}, {"name", "copy"}})["id"].get<std::string>();
       }},
      {"delete the recorded session", [&]() -> std::optional<std::string> {
         ok("delete_session", {{"id", recorded}});
         return std::nullopt;
       }},
  };
  std::vector<std::string> sessions{recorded};
  bool first = true;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    const auto made = step.act();
    expect_kept(std::nullopt, first);
    first = false;
    for (const auto& session : sessions) expect_kept(session, false);
    if (made) {
      expect_kept(*made, true);
      sessions.push_back(*made);
    }
  }
  EXPECT_EQ(ok("get_metrics_summary", {{"sessionId", recorded}})["total_requests"], 0);

  // New thresholds are counted anew before they are answered.
  ok("set_metric_thresholds", {{"thresholds", {{"slow_ms", 1}, {"large_bytes", 100}, {"error_status_min", 300}}}});
  expect_kept(std::nullopt, false);
  for (const auto& session : sessions) expect_kept(session, false);
}

}  // namespace
}  // namespace norvanta::commands
