#include "analysis/endpoint_stats.hpp"
#include "analysis/performance_summary.hpp"
#include "analysis/traffic_breakdown.hpp"
#include "analytics_fixture.hpp"
#include "storage/traffic_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace norvanta::analysis {
namespace {

using testing::AnalyticsDatabase;
using testing::at_second;
using testing::Exchange;

storage::MetricThresholds error_min(std::uint16_t status) { return {1000.0, 1048576, status}; }

// Each exchange is counted once: successful, failed and in flight add up to the total.
void expect_counts(const PerformanceSummary& s, std::uint64_t successful, std::uint64_t failed, std::uint64_t in_flight) {
  EXPECT_EQ(s.successful_requests, successful);
  EXPECT_EQ(s.failed_requests, failed);
  EXPECT_EQ(s.in_flight_requests, in_flight);
  EXPECT_EQ(s.total_requests, successful + failed + in_flight);
}

class PerformanceAnalysisTest : public ::testing::Test {
 protected:
  AnalyticsDatabase store;
  Uuid session = store.add_session();
  AnalyticsQuery in_session{session, {}, {}};
};

TEST_F(PerformanceAnalysisTest, SummaryCountsUnderTheFailureThreshold) {
  store.add(session, {.url = "https://a.test/1", .timestamp = at_second(0), .total_ms = 100, .size = 10});
  store.add(session, {.url = "https://a.test/2", .timestamp = at_second(1), .total_ms = 300, .size = 30});
  const std::string slow_404 =
      store.add(session, {.url = "https://a.test/3", .timestamp = at_second(2), .status = 404, .total_ms = 500});
  const std::string big_500 = store.add(
      session, {.method = "POST", .url = "https://a.test/4", .timestamp = at_second(3), .status = 500, .size = 900});
  // A transport failure without a response, one after its response began (counted once, as
  // failed), and an exchange that never got one.
  store.add(session, {.timestamp = at_second(4), .status = std::nullopt, .error_state = "TRANSPORT_FAILURE"});
  store.add(session, {.timestamp = at_second(6), .error_state = "TRANSPORT_FAILURE"});
  store.add(session, {.timestamp = at_second(5), .status = std::nullopt});
  store.add(store.add_session(), {.total_ms = 9999});  // another session

  auto at400 = performance_summary(store.db, in_session, error_min(400));
  ASSERT_TRUE(at400) << at400.error().display();
  EXPECT_EQ(at400->total_requests, 7u);
  expect_counts(*at400, 2, 4, 1);
  EXPECT_EQ(at400->avg_ms, 300.0);
  EXPECT_EQ(at400->p50_ms, 300.0);
  EXPECT_EQ(at400->p75_ms, 500.0);  // round(1.5) = 2
  EXPECT_EQ(at400->p99_ms, 500.0);
  EXPECT_EQ(at400->total_transfer_bytes, 940u);
  EXPECT_EQ(at400->avg_response_size_bytes, 188.0);
  ASSERT_TRUE(at400->slowest_request);
  EXPECT_EQ(at400->slowest_request->id.to_string(), slow_404);
  EXPECT_EQ(at400->slowest_request_duration_ms, 500.0);
  ASSERT_TRUE(at400->largest_response);
  EXPECT_EQ(at400->largest_response->id.to_string(), big_500);
  EXPECT_EQ(at400->largest_response->method, "POST");
  EXPECT_EQ(at400->largest_response_bytes, 900u);

  auto at500 = performance_summary(store.db, in_session, error_min(500));
  ASSERT_TRUE(at500);
  expect_counts(*at500, 3, 3, 1);  // the 404 is a success now
}

// A tunnel's lifetime is no latency: tunnels are counted but never timed. An exchange a rule
// delayed is timed, and marked where slow requests are listed.
TEST_F(PerformanceAnalysisTest, TunnelsAreNotTimedAndRuleMadeExchangesAreMarked) {
  store.add(session, {.url = "https://a.test/1", .timestamp = at_second(0), .total_ms = 100});
  const std::string edited = store.add(session, {.url = "https://a.test/2", .timestamp = at_second(1), .total_ms = 300});
  const std::string delayed = store.add(session, {.url = "https://a.test/3", .timestamp = at_second(2), .total_ms = 2000});
  auto set_effects = [&](const std::string& id, std::string effects_json) {
    store.exec("UPDATE traffic_events SET rule_effects_json = ?1 WHERE id = ?2", [&](storage::Statement& s) {
      s.bind(1, effects_json);
      s.bind(2, id);
    });
  };
  // A rule's name that reads like an effect does not make an edit an answer.
  set_effects(edited, R"(["Modified request headers by rule: \"x,\"Mocked by rule: \""])");
  set_effects(delayed, R"(["Modified request headers by rule: \"y\"","Delayed 1900ms by rule: \"Slow\""])");
  for (int i = 0; i < 2; ++i) {
    store.add(session, {.method = "CONNECT", .url = "https://a.test:443", .timestamp = at_second(3 + i),
                        .total_ms = 60000, .size = 5});
  }

  auto summary = performance_summary(store.db, in_session, error_min(400));
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->total_requests, 5u);
  EXPECT_EQ(summary->total_transfer_bytes, 10u);
  EXPECT_EQ(summary->avg_ms, 800.0);
  EXPECT_EQ(summary->p99_ms, 2000.0);
  EXPECT_EQ(summary->slowest_request_duration_ms, 2000.0);

  auto metrics = storage::compute_traffic_stats(store.db, session, {1000.0, 1048576, 400});
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->total_requests, 5u);
  EXPECT_EQ(metrics->slow_count, 1u);
  EXPECT_EQ(metrics->avg_ms, 800.0);
  EXPECT_EQ(metrics->p99_ms, 2000.0);

  auto slow = slow_requests(store.db, in_session, 50.0, 100);
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->size(), 3u);
  EXPECT_EQ(slow->at(0).id.to_string(), delayed);
  EXPECT_TRUE(slow->at(0).rule_made);
  EXPECT_FALSE(slow->at(1).rule_made);

  auto endpoints = endpoint_stats(store.db, in_session, EndpointSortKey::P95, 10);
  ASSERT_TRUE(endpoints);
  for (const auto& e : *endpoints) {
    if (e.method == "CONNECT") {
      EXPECT_EQ(e.count, 2u);
      EXPECT_FALSE(e.p95_ms);
    }
  }
  auto hosts = host_stats(store.db, in_session, 10);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 1u);
  EXPECT_EQ(hosts->front().count, 5u);
  EXPECT_EQ(hosts->front().avg_ms, 800.0);
  auto buckets = performance_timeseries(store.db, in_session, 3600);
  ASSERT_TRUE(buckets);
  ASSERT_EQ(buckets->size(), 1u);
  EXPECT_EQ(buckets->front().avg_latency_ms, 800.0);

  // Findings judge the site: with only the site's answers, the delayed exchange is left out.
  AnalyticsQuery site_only = in_session;
  site_only.site_answers_only = true;
  auto site = performance_summary(store.db, site_only, error_min(400));
  ASSERT_TRUE(site);
  EXPECT_EQ(site->total_requests, 4u);
  EXPECT_EQ(site->avg_ms, 200.0);
}

// An exchange its client left (a cancelled download, a page closed mid-load) is a failed exchange
// in every figure the user reads, counted once; the figures findings judge the site by leave it
// out, as they do a connection refused by nobody but the site.
TEST_F(PerformanceAnalysisTest, ExchangesTheirClientsLeftCountOnceAsFailedButNotAgainstTheSite) {
  store.add(session, {.url = "https://a.test/ok", .timestamp = at_second(0), .total_ms = 100});
  store.add(session, {.url = "https://a.test/err", .timestamp = at_second(1), .status = 500});
  store.add(session, {.url = "https://a.test/refused", .timestamp = at_second(2), .status = std::nullopt,
                      .error_state = "TRANSPORT_FAILURE", .errors = {"Connection refused"}});
  const std::pair<std::optional<int>, std::string> left[] = {
      {200, "The client closed the connection before the whole response was relayed."},
      {std::nullopt, "The client closed the connection before the response arrived."},
      {200, "Failed to relay the response to the client."},
      {404, "Failed to relay the decrypted response to the client."},
  };
  for (const auto& [status, text] : left) {
    store.add(session, {.url = "https://a.test/left", .timestamp = at_second(3), .status = status,
                        .error_state = "TRANSPORT_FAILURE", .errors = {text}});
  }

  auto everyone = performance_summary(store.db, in_session, error_min(400));
  ASSERT_TRUE(everyone) << everyone.error().display();
  EXPECT_EQ(everyone->total_requests, 7u);
  expect_counts(*everyone, 1, 6, 0);
  auto endpoints = endpoint_stats(store.db, in_session, EndpointSortKey::Count, 10);
  ASSERT_TRUE(endpoints);
  ASSERT_EQ(endpoints->front().normalized_path, "/left");
  EXPECT_EQ(endpoints->front().error_rate, 1.0);  // failed transfers, whatever their status
  auto hosts = host_stats(store.db, in_session, 10);
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->front().error_count, 6u);

  AnalyticsQuery site_only = in_session;
  site_only.site_answers_only = true;
  auto site = performance_summary(store.db, site_only, error_min(400));
  ASSERT_TRUE(site);
  EXPECT_EQ(site->total_requests, 3u);
  expect_counts(*site, 1, 2, 0);
  auto site_endpoints = endpoint_stats(store.db, site_only, EndpointSortKey::Count, 10);
  ASSERT_TRUE(site_endpoints);
  EXPECT_EQ(site_endpoints->size(), 3u);
  for (const auto& e : *site_endpoints) EXPECT_NE(e.normalized_path, "/left");
}

TEST_F(PerformanceAnalysisTest, EmptyFilterGivesZerosAndNullsAndComparisonsFollowTheChangeRule) {
  auto empty = performance_summary(store.db, in_session, error_min(400));
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_json_text(performance_summary_json<OrderedJson>(*empty)),
            R"({"total_requests":0,"successful_requests":0,"failed_requests":0,"in_flight_requests":0,"avg_ms":null,)"
            R"("p50_ms":null,)"
            R"("p75_ms":null,"p90_ms":null,"p95_ms":null,"p99_ms":null,"total_transfer_bytes":0,)"
            R"("avg_response_size_bytes":null,"slowest_request":null,"slowest_request_duration_ms":null,)"
            R"("largest_response":null,"largest_response_bytes":null})");

  const Uuid other = store.add_session();
  for (int i = 0; i < 10; ++i) store.add(session, {.timestamp = at_second(i), .total_ms = 100});
  for (int i = 0; i < 15; ++i) store.add(other, {.timestamp = at_second(i), .status = i < 3 ? 500 : 200, .total_ms = 150});
  auto comparison = compare_session_summaries(store.db, session, other, error_min(400));
  ASSERT_TRUE(comparison);
  EXPECT_EQ(comparison->request_count_change_pct, 50.0);
  EXPECT_EQ(comparison->p95_change_pct, 50.0);
  EXPECT_EQ(comparison->error_change_pct, std::nullopt);  // no failures before
  auto from_empty = compare_session_summaries(store.db, store.add_session(), other, error_min(400));
  ASSERT_TRUE(from_empty);
  EXPECT_EQ(from_empty->request_count_change_pct, std::nullopt);
  EXPECT_EQ(from_empty->p95_change_pct, std::nullopt);
}

TEST_F(PerformanceAnalysisTest, TimeseriesBucketsAlignToTheEpoch) {
  store.add(session, {.timestamp = "2024-05-01T10:00:05+00:00", .total_ms = 10, .size = 5});
  store.add(session, {.timestamp = "2024-05-01T10:00:59.250+00:00", .status = std::nullopt, .error_state = "HTTP_ERROR"});
  store.add(session, {.timestamp = "2024-05-01T10:01:00+00:00", .total_ms = 30, .size = 7});

  auto minute = performance_timeseries(store.db, in_session, 60);
  ASSERT_TRUE(minute) << minute.error().display();
  ASSERT_EQ(minute->size(), 2u);
  EXPECT_EQ(format_time_json((*minute)[0].bucket_start), "2024-05-01T10:00:00Z");
  EXPECT_EQ((*minute)[0].request_count, 2u);
  EXPECT_EQ((*minute)[0].error_count, 1u);
  EXPECT_EQ((*minute)[0].avg_latency_ms, 10.0);
  EXPECT_EQ((*minute)[0].transferred_bytes, 5u);
  EXPECT_EQ(format_time_json((*minute)[1].bucket_start), "2024-05-01T10:01:00Z");

  auto seconds = performance_timeseries(store.db, in_session, 0);  // 0 counts as 1 second
  ASSERT_TRUE(seconds);
  EXPECT_EQ(seconds->size(), 3u);
  auto everything = performance_timeseries(store.db, in_session, 4294967295u);
  ASSERT_TRUE(everything);
  ASSERT_EQ(everything->size(), 1u);
  EXPECT_EQ(format_time_json((*everything)[0].bucket_start), "1970-01-01T00:00:00Z");
}

TEST_F(PerformanceAnalysisTest, SlowRequestsAreInclusiveSlowestFirstAndLimited) {
  store.add(session, {.timestamp = at_second(0), .total_ms = 999.9});
  const std::string exact = store.add(session, {.timestamp = at_second(1), .total_ms = 1000});
  const std::string slowest = store.add(session, {.timestamp = at_second(2), .total_ms = 1500, .response_ms = 300,
                                                  .size = 42, .protocol = "HTTP2"});
  auto slow = slow_requests(store.db, in_session, 1000.0, 10);
  ASSERT_TRUE(slow);
  ASSERT_EQ(slow->size(), 2u);
  EXPECT_EQ((*slow)[0].id.to_string(), slowest);
  EXPECT_EQ((*slow)[0].ttfb_ms, 1200.0);
  EXPECT_EQ((*slow)[0].size_bytes, 42u);
  EXPECT_EQ((*slow)[0].protocol, "HTTP2");
  EXPECT_EQ((*slow)[1].id.to_string(), exact);
  EXPECT_EQ((*slow)[1].ttfb_ms, std::nullopt);
  auto one = slow_requests(store.db, in_session, 0.0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(PerformanceAnalysisTest, HostStatsUseTheFixedBoundOf400) {
  store.add(session, {.host = "a.test", .status = 404, .total_ms = 20, .size = 3});
  store.add(session, {.host = "a.test", .status = 200, .total_ms = 40, .size = 4});
  store.add(session, {.host = "b.test", .status = std::nullopt, .error_state = "TRANSPORT_FAILURE"});
  auto hosts = host_stats(store.db, in_session, 10);
  ASSERT_TRUE(hosts);
  ASSERT_EQ(hosts->size(), 2u);
  EXPECT_EQ((*hosts)[0].host, "a.test");
  EXPECT_EQ((*hosts)[0].count, 2u);
  EXPECT_EQ((*hosts)[0].error_count, 1u);  // the 404, though error_status_min may be 500
  EXPECT_EQ((*hosts)[0].avg_ms, 30.0);
  EXPECT_EQ((*hosts)[0].total_bytes, 7u);
  EXPECT_EQ((*hosts)[1].error_count, 1u);
  EXPECT_EQ((*hosts)[1].avg_ms, std::nullopt);
}

std::map<std::string, std::uint64_t> as_map(const std::vector<ErrorGroup>& groups) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& g : groups) out[g.key] = g.count;
  return out;
}

TEST_F(PerformanceAnalysisTest, ErrorGroupsByEachGrouping) {
  store.add(session, {.method = "GET", .url = "https://a.test/users/1", .host = "a.test", .status = 404});
  store.add(session, {.method = "POST", .url = "https://a.test/users/2", .host = "a.test", .status = 404});
  store.add(session, {.method = "GET", .url = "https://b.test/a", .host = "b.test", .status = 500});
  store.add(session, {.method = "GET", .url = "not a url", .host = "c.test", .status = std::nullopt,
                      .error_state = "TRANSPORT_FAILURE"});
  store.add(session, {.url = "https://a.test/ok", .status = 200, .error_state = "HTTP_ERROR"});  // not failing here

  using Groups = std::map<std::string, std::uint64_t>;
  const std::pair<ErrorGroupBy, Groups> cases[] = {
      {ErrorGroupBy::Status, {{"404", 2}, {"500", 1}, {"No response", 1}}},
      {ErrorGroupBy::Host, {{"a.test", 2}, {"b.test", 1}, {"c.test", 1}}},
      {ErrorGroupBy::Method, {{"GET", 3}, {"POST", 1}}},
      {ErrorGroupBy::Path, {{"/users/:id", 2}, {"/a", 1}, {"not a url", 1}}},
  };
  for (const auto& [grouping, expected] : cases) {
    auto groups = error_groups(store.db, in_session, grouping, error_min(400));
    ASSERT_TRUE(groups) << groups.error().display();
    EXPECT_EQ(as_map(*groups), expected) << static_cast<int>(grouping);
    EXPECT_TRUE(std::is_sorted(groups->begin(), groups->end(),
                               [](const ErrorGroup& a, const ErrorGroup& b) { return a.count > b.count; }));
  }
  auto above_404 = error_groups(store.db, in_session, ErrorGroupBy::Status, error_min(500));
  ASSERT_TRUE(above_404);
  EXPECT_EQ(as_map(*above_404), (Groups{{"500", 1}, {"No response", 1}}));
}

TEST_F(PerformanceAnalysisTest, PathGroupsSkipUnreadableRowsButFailWhenTheScanFails) {
  for (int i = 0; i < 50; ++i) store.add(session, {.url = "https://a.test/x/" + std::to_string(i), .status = 500});
  store.exec("UPDATE requests SET url = CAST('https://a.test/blob' AS BLOB) WHERE url = 'https://a.test/x/0'");
  auto groups = error_groups(store.db, in_session, ErrorGroupBy::Path, error_min(400));
  ASSERT_TRUE(groups);
  EXPECT_EQ(as_map(*groups), (std::map<std::string, std::uint64_t>{{"/x/:id", 49}}));

  store.fail_after(400);
  auto interrupted = error_groups(store.db, in_session, ErrorGroupBy::Path, error_min(400));
  store.stop_failing();
  ASSERT_FALSE(interrupted) << "a shortened list was passed off as complete";
  EXPECT_EQ(interrupted.error().kind, storage::StorageError::Kind::Database);
}

TEST_F(PerformanceAnalysisTest, EndpointStatsGroupByStoredMethodAndNormalisedPath) {
  store.add(session, {.method = "GET", .url = "https://a.test/users/1", .status = 200, .total_ms = 100, .size = 1});
  store.add(session, {.method = "GET", .url = "https://a.test/users/2", .status = 404, .total_ms = 200, .size = 2});
  store.add(session, {.method = "GET", .url = "https://a.test/users/3", .status = 503, .total_ms = 300, .size = -5});
  store.add(session, {.method = "get", .url = "https://a.test/users/1", .status = 399, .total_ms = 50});
  store.add(session, {.method = "GET", .url = "https://a.test/pending", .status = std::nullopt});

  auto by_count = endpoint_stats(store.db, in_session, EndpointSortKey::Count, 10);
  ASSERT_TRUE(by_count) << by_count.error().display();
  ASSERT_EQ(by_count->size(), 3u);
  const EndpointStats& users = (*by_count)[0];
  EXPECT_EQ(users.method, "GET");
  EXPECT_EQ(users.normalized_path, "/users/:id");
  EXPECT_EQ(users.count, 3u);
  EXPECT_EQ(users.avg_ms, 200.0);
  EXPECT_EQ(users.p95_ms, 300.0);  // index round(1.9) = 2
  EXPECT_DOUBLE_EQ(users.error_rate, 2.0 / 3.0);
  EXPECT_EQ(users.total_bytes, 3u);  // a negative size counts as 0

  auto by_average = endpoint_stats(store.db, in_session, EndpointSortKey::AvgDuration, 10);
  ASSERT_TRUE(by_average);
  EXPECT_EQ((*by_average)[0].normalized_path, "/users/:id");
  EXPECT_EQ((*by_average)[1].method, "get");
  EXPECT_EQ((*by_average)[1].error_rate, 0.0);  // 399 is not an error
  EXPECT_EQ((*by_average)[2].normalized_path, "/pending");  // absent average last
  EXPECT_EQ((*by_average)[2].avg_ms, std::nullopt);

  auto one = endpoint_stats(store.db, in_session, EndpointSortKey::Count, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);

  store.exec("UPDATE requests SET url = CAST('https://a.test/blob' AS BLOB) WHERE url = 'https://a.test/pending'");
  EXPECT_FALSE(endpoint_stats(store.db, in_session, EndpointSortKey::Count, 10));
}

TEST_F(PerformanceAnalysisTest, RegressionsCompareEndpointsPresentInBothSessions) {
  const Uuid later = store.add_session();
  auto add = [&](const Uuid& s, std::string path, int status, double ms) {
    store.add(s, {.url = "https://a.test" + path, .status = status, .total_ms = ms});
  };
  add(session, "/slower", 200, 100);
  add(later, "/slower", 200, 150);
  add(session, "/zero", 500, 0);
  add(later, "/zero", 200, 10);
  add(session, "/faster", 500, 100);
  add(session, "/faster", 200, 100);
  add(later, "/faster", 500, 50);
  add(later, "/faster", 200, 50);
  add(later, "/faster", 200, 50);
  add(later, "/faster", 200, 50);
  add(session, "/gone", 200, 10);
  add(later, "/new", 200, 10);

  auto regressions = endpoint_regressions(store.db, session, later, 10);
  ASSERT_TRUE(regressions);
  ASSERT_EQ(regressions->size(), 3u);
  EXPECT_EQ((*regressions)[0].normalized_path, "/slower");
  EXPECT_EQ((*regressions)[0].p95_change_pct, 50.0);
  EXPECT_EQ((*regressions)[0].error_rate_change_pct, std::nullopt);
  EXPECT_EQ((*regressions)[1].normalized_path, "/faster");  // a negative change still before the absent one
  EXPECT_EQ((*regressions)[1].p95_change_pct, -50.0);
  EXPECT_EQ((*regressions)[1].error_rate_change_pct, -50.0);
  EXPECT_EQ((*regressions)[2].normalized_path, "/zero");
  EXPECT_EQ((*regressions)[2].p95_change_pct, std::nullopt);

  auto same = endpoint_regressions(store.db, later, later, 10);
  ASSERT_TRUE(same);
  for (const auto& r : *same) EXPECT_EQ(r.p95_change_pct.value_or(0.0), 0.0);
}

}  // namespace
}  // namespace norvanta::analysis
