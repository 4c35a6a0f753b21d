#include "storage/traffic_query.hpp"

#include "storage/traffic_loader.hpp"
#include "storage/traffic_search.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

// Six exchanges in two sessions, one minute apart (a1 oldest, b1 newest).
class TrafficQueryTest : public ::testing::Test {
 protected:
  TrafficQueryTest() : a_(t_.add_session("A")), b_(t_.add_session("B")) {
    add("a1", a_, "GET", "https://api.example.com/users?foo=1&bar=2", 200, 100, 50, "application/json");
    add("a2", a_, "POST", "https://api.example.com/login", 404, 2000, 300, "text/html",
        [](TrafficEvent& e) { e.error_state = ErrorState::HttpError; });
    add("a3", a_, "GET", "http://cdn.test/img.png", 200, 1048576, 900, "image/png");
    add("a4", a_, "CONNECT", "https://timeout.test:443", 0, 0, 0, nullptr, [](TrafficEvent& e) {
      e.response.reset();
      e.error_state = ErrorState::TransportFailure;
      e.request.body = Body::loaded(std::string_view("secret token"));
    });
    add("a5", a_, "GET", "ws://chat.test/socket", 101, 0, 5, nullptr, [](TrafficEvent& e) {
      e.protocol = Protocol::WebSocket;
      e.request.scheme = "ws";
    });
    add("b1", b_, "GET", "https://api.example.com/foo bar", 500, 10, 1000, nullptr, [](TrafficEvent& e) {
      e.error_state = ErrorState::HttpError;
      e.response->body = Body::loaded(std::string_view("a needle here"));
    });
    EXPECT_TRUE(update_event_bookmarked(t_.db, ids_.at("a5"), true));
  }

  void add(const std::string& label, const Uuid& session, const char* method, const char* url, std::uint16_t status,
           std::uint64_t size, double total_ms, const char* content_type, void (*adjust)(TrafficEvent&) = nullptr) {
    TrafficEvent event = make_event(session, url, status);
    event.request.method = method;
    event.request.host = url_host(url);
    event.request.scheme = std::string(url).substr(0, std::string(url).find(':'));
    event.request.timestamp = *parse_time("2025-01-01T10:00:00Z") + std::chrono::minutes(ids_.size());
    event.response->size_bytes = size;
    event.response->timing.total_ms = total_ms;
    if (content_type) event.response->content_type = content_type;
    if (adjust) adjust(event);
    t_.save(event);
    ids_[label] = event.id;
    labels_[event.id] = label;
  }

  static std::string url_host(std::string url) {
    url = url.substr(url.find("//") + 2);
    return url.substr(0, url.find_first_of(":/"));
  }

  std::vector<std::string> labels(const TrafficPage& page) {
    std::vector<std::string> out;
    for (const auto& event : page.events) out.push_back(labels_.at(event.id));
    return out;
  }

  TrafficPage list(const TrafficFilter& filter, std::optional<Uuid> session = std::nullopt,
                   TrafficSortField sort = TrafficSortField::Timestamp, bool descending = true,
                   std::uint64_t offset = 0, std::uint64_t limit = 100) {
    auto page = query_traffic_events(t_.db, session, filter, sort, descending, offset, limit);
    EXPECT_TRUE(page.has_value()) << page.error().display();
    return page.value_or(TrafficPage{});
  }

  TrafficDatabase t_;
  Uuid a_;
  Uuid b_;
  std::map<std::string, Uuid> ids_;
  std::map<Uuid, std::string> labels_;
};

using Labels = std::vector<std::string>;

TEST_F(TrafficQueryTest, SearchTextFiltersNewestFirst) {
  const struct {
    const char* search;
    Labels expected;
  } cases[] = {
      {"", {"b1", "a5", "a4", "a3", "a2", "a1"}},
      {"status:404", {"a2"}},
      {"404", {"a2"}},
      {"method:post", {"a2"}},
      {"method:", {}},
      {"host:api", {"b1", "a2", "a1"}},
      {"host:", {"b1", "a5", "a4", "a3", "a2", "a1"}},
      {"type:JSON", {"a1"}},
      {"type:", {"a3", "a2", "a1"}},
      {"slow:300", {"b1", "a3", "a2"}},
      {"size:1MB", {"a3"}},
      {"size:-5", {"b1", "a5", "a3", "a2", "a1"}},
      // Past 2^64 the size saturates; no stored size is that large.
      {"size:1e30", {}},
      {"size:99999999999gb", {}},
      {"size:9223372036854775808", {}},
      {"error:true", {"b1", "a4", "a2"}},
      {"protocol:ws", {"a5"}},
      {"protocol:websocket", {"a5"}},
      {"protocol:web_socket", {"a5"}},
      {"protocol:H1", {"b1", "a4", "a3", "a2", "a1"}},
      {"protocol:http/1.1 scheme:HTTP", {"a3"}},
      {"protocol:quic", {}},
      {"bookmarked:true", {"a5"}},
      {"foo bar", {"b1"}},
      {"foo", {"b1", "a1"}},
      {"_sers", {"a1"}},
      {"host:api status:200 method:get", {"a1"}},
  };
  for (const auto& c : cases) {
    const TrafficPage page = list(parse_traffic_search(c.search));
    EXPECT_EQ(labels(page), c.expected) << c.search;
    EXPECT_EQ(page.total, c.expected.size()) << c.search;
  }
}

TEST_F(TrafficQueryTest, BodySearchLooksAtLoadedBodiesWithinTheSession) {
  TrafficFilter filter;
  filter.body_text = "needle";
  EXPECT_EQ(labels(list(filter)), (Labels{"b1"}));
  EXPECT_EQ(labels(list(filter, a_)), Labels{});
  filter.body_text = "secret";
  EXPECT_EQ(labels(list(filter, a_)), (Labels{"a4"}));
}

// Groups of equal sort values, in order; order within a group is not defined.
using Groups = std::vector<Labels>;

Groups grouped_like(const Labels& got, const Groups& shape) {
  Groups out;
  std::size_t next = 0;
  for (const auto& group : shape) {
    Labels chunk(got.begin() + static_cast<std::ptrdiff_t>(std::min(next, got.size())),
                 got.begin() + static_cast<std::ptrdiff_t>(std::min(next + group.size(), got.size())));
    std::sort(chunk.begin(), chunk.end());
    out.push_back(std::move(chunk));
    next += group.size();
  }
  return out;
}

TEST_F(TrafficQueryTest, SortsByEachColumnWithMissingResponsesAsNull) {
  const struct {
    TrafficSortField sort;
    bool descending;
    Groups expected;
  } cases[] = {
      {TrafficSortField::Timestamp, false, {{"a1"}, {"a2"}, {"a3"}, {"a4"}, {"a5"}}},
      {TrafficSortField::Status, false, {{"a4"}, {"a5"}, {"a1", "a3"}, {"a2"}}},
      {TrafficSortField::Status, true, {{"a2"}, {"a1", "a3"}, {"a5"}, {"a4"}}},
      {TrafficSortField::Size, true, {{"a3"}, {"a2"}, {"a1"}, {"a5"}, {"a4"}}},
      {TrafficSortField::Duration, false, {{"a4"}, {"a5"}, {"a1"}, {"a2"}, {"a3"}}},
      {TrafficSortField::Method, true, {{"a2"}, {"a1", "a3", "a5"}, {"a4"}}},
      {TrafficSortField::Host, false, {{"a1", "a2"}, {"a3"}, {"a5"}, {"a4"}}},
  };
  for (const auto& c : cases) {
    const Labels got = labels(list({}, a_, c.sort, c.descending));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(grouped_like(got, c.expected), c.expected) << static_cast<int>(c.sort) << " " << c.descending;
  }
}

TEST_F(TrafficQueryTest, PagingKeepsTheTotal) {
  const struct {
    std::uint64_t offset;
    std::uint64_t limit;
    Labels expected;
  } cases[] = {
      {0, 0, {"b1"}},
      {0, 2, {"b1", "a5"}},
      {4, 2, {"a2", "a1"}},
      {6, 10, {}},
      {100, 10, {}},
      {std::numeric_limits<std::uint64_t>::max(), 10, {}},
  };
  for (const auto& c : cases) {
    const TrafficPage page = list({}, std::nullopt, TrafficSortField::Timestamp, true, c.offset, c.limit);
    EXPECT_EQ(labels(page), c.expected) << c.offset << "+" << c.limit;
    EXPECT_EQ(page.total, 6u);
  }
  EXPECT_EQ(effective_page_limit(0), 1u);
  EXPECT_EQ(effective_page_limit(500), 500u);
  EXPECT_EQ(effective_page_limit(501), 500u);
  EXPECT_EQ(effective_page_limit(100000), 500u);
}

TEST_F(TrafficQueryTest, SmallPagesOfACommonMatchListTheSameOrder) {
  // Pages of one event of a broad match walk the timestamp index; large pages collect the
  // matches and sort them. Both must agree.
  for (const char* search : {"", "method:get", "status:200"}) {
    const TrafficFilter filter = parse_traffic_search(search);
    const Labels all = labels(list(filter, a_));
    Labels one_by_one;
    for (std::uint64_t offset = 0; offset < all.size(); ++offset) {
      const TrafficPage page = list(filter, a_, TrafficSortField::Timestamp, true, offset, 1);
      EXPECT_EQ(page.total, all.size()) << search;
      for (const auto& label : labels(page)) one_by_one.push_back(label);
    }
    EXPECT_EQ(one_by_one, all) << search;
  }
}

TEST_F(TrafficQueryTest, ListRowsAreSummaries) {
  TrafficFilter filter;
  filter.free_text = "foo bar";
  const TrafficPage page = list(filter);
  ASSERT_EQ(page.events.size(), 1u);
  const TrafficEvent& row = page.events[0];
  EXPECT_EQ(row.id, ids_.at("b1"));
  EXPECT_EQ(row.session_id, b_);
  EXPECT_EQ(row.request.body, Body::deferred(0));
  EXPECT_EQ(row.response->body, Body::deferred(10));
  EXPECT_EQ(row.response->size_bytes, 10u);
  EXPECT_EQ(row.response->timing.total_ms, 1000.0);
  EXPECT_EQ(row.error_state, ErrorState::HttpError);
  EXPECT_TRUE(row.request.headers.empty());
  EXPECT_TRUE(row.response->headers.empty());
  EXPECT_EQ(row.request.timestamp, parse_time("2025-01-01T10:05:00Z"));

  const TrafficPage failed = list(parse_traffic_search("timeout"));
  ASSERT_EQ(failed.events.size(), 1u);
  EXPECT_FALSE(failed.events[0].response.has_value());
}

// The list reads the event, request and timing columns at other offsets than the full load, and
// without the request body: apart from what a summary leaves out, both give the same record.
TEST_F(TrafficQueryTest, ListRowReadsLikeTheFullLoad) {
  t_.exec("UPDATE traffic_events SET process_source = 'curl', notes = 'n'");
  t_.exec("UPDATE requests SET content_type = 'text/plain', http_version = 'HTTP/2', remote_addr = '127.0.0.2:443', "
          "local_addr = '127.0.0.1:5000', reused_connection = 1");
  t_.exec("UPDATE responses SET dns_ms = 1, connect_ms = 2, tls_ms = 3, request_ms = 4, waiting_ms = 5, "
          "response_ms = 6.5");
  TrafficFilter filter;
  filter.free_text = "foo bar";
  const TrafficPage page = list(filter);
  ASSERT_EQ(page.events.size(), 1u);
  const TrafficEvent& row = page.events[0];
  const auto full = load_traffic_event(t_.db, row.id);
  ASSERT_TRUE(full.has_value()) << full.error().display();

  Request summary = full->request;
  summary.body = Body::deferred(0);
  summary.headers.clear();
  summary.cookies.clear();
  summary.query_params.clear();
  EXPECT_EQ(row.request, summary);
  EXPECT_EQ(row.request.connection_info, (ConnectionInfo{"127.0.0.2:443", "127.0.0.1:5000", true}));
  EXPECT_EQ(row.response->timing, full->response->timing);
  EXPECT_EQ(row.response->timing, (Timing{1.0, 2.0, 3.0, 4.0, 5.0, 6.5, 1000.0}));
  EXPECT_EQ(row.session_id, full->session_id);
  EXPECT_EQ(row.protocol, full->protocol);
  EXPECT_EQ(row.error_state, full->error_state);
  EXPECT_EQ(row.process_source, std::optional<std::string>("curl"));
  EXPECT_EQ(row.notes, full->notes);
}

TEST_F(TrafficQueryTest, UnmappableRowsAreLeftOutButCounted) {
  t_.exec("UPDATE requests SET http_version = X'31' WHERE url LIKE '%cdn%'");
  t_.exec("UPDATE requests SET timestamp = 'not a time' WHERE url LIKE '%login%'");
  const Timestamp before = now_utc();
  const TrafficPage page = list({}, a_);
  EXPECT_EQ(page.total, 5u);
  // Timestamps sort as stored text; the unreadable one lists with the time of listing.
  EXPECT_EQ(labels(page), (Labels{"a2", "a5", "a4", "a1"}));
  EXPECT_GE(page.events.front().request.timestamp, before);
}

}  // namespace
}  // namespace norvanta::storage
