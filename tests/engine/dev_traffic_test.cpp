#include "engine/dev_traffic.hpp"

#include "engine/session_manager.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"
#include "storage/traffic_stats.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <map>

namespace norvanta::engine {
namespace {

using storage::testing::TrafficDatabase;

// Collects what the generator sends, by exchange.
struct RecordingSink final : CaptureSink {
  void record_capture_event(CaptureEvent event) override { events.push_back(std::move(event)); }
  std::vector<CaptureEvent> events;
};

TEST(DevTrafficTest, ExchangeIndexDecidesMethodPathStatusAndTiming) {
  RecordingSink sink;
  const Uuid session = Uuid::random_v4();
  generate_dev_traffic(sink, session, 26);
  ASSERT_EQ(sink.events.size(), 26u * 4);

  const struct {
    std::size_t index;
    const char* method;
    const char* path;
    std::uint16_t status;
    const char* reason;
    double total_ms;
  } cases[] = {
      {0, "GET", "/api/users", 200, "OK", 10},
      {7, "DELETE", "/api/products", 404, "Not Found", 269},
      {24, "GET", "/api/orders", 301, "Moved Permanently", 898},
      {25, "POST", "/api/users", 400, "Bad Request", 35},
  };
  for (const auto& c : cases) {
    const auto& started = std::get<RequestStarted>(sink.events[c.index * 4]);
    const auto& head = std::get<ResponseStarted>(sink.events[c.index * 4 + 1]);
    const auto& body = std::get<ResponseBody>(sink.events[c.index * 4 + 2]);
    const auto& done = std::get<Completed>(sink.events[c.index * 4 + 3]);
    EXPECT_EQ(started.session_id, session);
    EXPECT_EQ(started.method, c.method);
    EXPECT_EQ(started.url, std::string("https://api.norvanta-dev.test") + c.path + "?seq=" + std::to_string(c.index));
    EXPECT_EQ(started.process_source, "dev-test-data-generator");
    EXPECT_EQ(head.id, started.id);
    EXPECT_EQ(head.status_code, c.status);
    EXPECT_EQ(head.status_text, c.reason);
    EXPECT_EQ(head.headers, (std::vector<storage::Header>{{"Content-Type", "application/json"}}));
    const std::string text = "{\"seq\":" + std::to_string(c.index) + "}";
    EXPECT_EQ(body.body, storage::Body::loaded(std::string_view(text)));
    EXPECT_EQ(done.timing.total_ms, c.total_ms);
    EXPECT_FALSE(done.timing.dns_ms.has_value());
  }
  EXPECT_NE(std::get<RequestStarted>(sink.events[0]).id, std::get<RequestStarted>(sink.events[4]).id);
}

TEST(DevTrafficTest, TwentyExchangesGiveTheCountersListingAndMetrics) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  SessionManager sink(t.db);
  generate_dev_traffic(sink, session, 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 0);
  generate_dev_traffic(sink, session, 20);

  // Bodies {"seq":0}..{"seq":9} are 9 bytes, {"seq":10}..{"seq":19} 10 bytes.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE request_count = 20 AND size_bytes = 190 AND "
                    "error_count = 10 AND error_state = 'HAS_ERRORS'"),
            1);

  auto page = storage::query_traffic_events(t.db, session, storage::parse_traffic_search("type:json error:true"),
                                            storage::TrafficSortField::Status, false, 0, 500);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->total, 10u);
  EXPECT_EQ(page->events.front().response->status_code, 400);
  EXPECT_EQ(page->events.back().response->status_code, 503);
  const auto& row = page->events.front();
  EXPECT_EQ(row.request.host, "api.norvanta-dev.test");
  EXPECT_EQ(row.request.port, 443);
  EXPECT_EQ(row.request.scheme, "https");
  EXPECT_EQ(row.process_source, "dev-test-data-generator");
  EXPECT_EQ(row.error_state, storage::ErrorState::HttpError);

  auto full = storage::load_traffic_event(t.db, row.id);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->request.headers.empty());
  EXPECT_TRUE(full->request.query_params.empty());
  EXPECT_EQ(full->request.body, storage::Body::empty());

  auto methods = storage::query_traffic_events(t.db, session, storage::parse_traffic_search("method:delete"),
                                               storage::TrafficSortField::Timestamp, true, 0, 2);
  EXPECT_EQ(methods->total, 5u);
  EXPECT_EQ(methods->events.size(), 2u);

  // Durations ((37 i) mod 900) + 10 for i = 0..19: 10, 47, ..., 713 (all below 900).
  auto metrics = storage::compute_traffic_stats(t.db, session, {});
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->total_requests, 20u);
  EXPECT_EQ(metrics->error_count, 10u);
  EXPECT_EQ(metrics->slow_count, 0u);
  EXPECT_EQ(metrics->large_count, 0u);
  EXPECT_EQ(metrics->transferred_bytes, 190u);
  EXPECT_EQ(metrics->avg_ms, 10 + 37 * 19 / 2.0);
  EXPECT_EQ(metrics->p50_ms, 10 + 37 * 10);
  EXPECT_EQ(metrics->p99_ms, 10 + 37 * 19);
}

}  // namespace
}  // namespace norvanta::engine
