// The traffic list's orders through their indexes against the plain sort: pages of one and pages of
// all, orders by a response column with events that have no value, and ties, whether a page walks the
// order's index or gathers the matches first.

#include "traffic_listing_fixture.hpp"

namespace norvanta::storage {
namespace {

using namespace listing_testing;
using namespace std::string_literals;

// Pages of one event walk the order's index and check each row (ordered by status, the responses
// of the page's status); a page of all collects the matches through the indexes and sorts them. Both
// give the plain scan's order.
TEST_F(TrafficListingIndexTest, PagesOfOneWalkTheSameOrderAsTheScan) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
  add_events(t.db, sessions, 0, 120);
  const struct {
    const char* search;
    TrafficSortField sort;
    const char* column;
    const char* tie;
  } cases[] = {
      {"checkout", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"ch%k_ut", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"json", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"404", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"host:api", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"error:true", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"slow:100", TrafficSortField::Timestamp, "req.timestamp", ""},
      {"size:2kb", TrafficSortField::Timestamp, "req.timestamp", ""},
      // Every event with a response, and those of one status.
      {"size:0 https", TrafficSortField::Status, "r.status_code", "r.rowid"},
      {"201", TrafficSortField::Status, "r.status_code", "r.rowid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.search) + " by " + c.column);
    const TrafficFilter filter = parse_traffic_search(c.search);
    std::vector<std::string> expected;
    for (auto& row : scan_rows(t.db, sessions[0], filter, true, c.column, c.tie)) expected.push_back(std::move(row.id));
    std::vector<std::string> one_by_one;
    for (std::uint64_t offset = 0; offset < expected.size(); ++offset) {
      const Listed page = list_ids(t.db, sessions[0], filter, true, offset, 1, c.sort);
      EXPECT_EQ(page.total, expected.size());
      one_by_one.insert(one_by_one.end(), page.ids.begin(), page.ids.end());
    }
    EXPECT_EQ(one_by_one, expected);
  }
}

// A session alone in time order is merged from its runs of each method, or walks the time index
// when it holds many methods; with a status it is that status's run in the session: either way its
// pages are the plain sort's, with equal request times in request row order and the rows not yet
// in the listing table among them. Its total, alone or
// with a text search, is the same whether it is counted itself or as what the other sessions leave
// (its tally saying it holds most events, as after a large capture).
TEST_F(TrafficListingIndexTest, ASessionInTimeOrderListsTheSameWithFewOrManyMethods) {
  for (const auto& [methods, tally] : {std::pair{3, 0}, std::pair{40, 0}, std::pair{3, 1'000'000}}) {
    testing::TrafficDatabase t;
    // The third session has no event in the listing table yet.
    const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two"), t.add_session("three")};
    for (int i = 0; i < 90; ++i) {
      const std::size_t session = i > 70 && i % 5 == 0 ? 2 : static_cast<std::size_t>(i % 3 == 0);
      TrafficEvent event = generated_event(sessions[session], i);
      event.request.method = "M" + std::to_string(i % methods);
      event.request.timestamp = *parse_time("2025-03-01T00:00:00Z") + std::chrono::seconds(i / 4);
      auto saved = save_traffic_event(t.db, event);
      ASSERT_TRUE(saved.has_value()) << saved.error().display();
      if (i == 60) catch_up(t.db, 1000);
    }
    ASSERT_TRUE(t.db.lock()->execute("UPDATE sessions SET request_count = " + std::to_string(tally)).has_value());
    const std::pair<const char*, const char*> searches[] = {
        {"", ""}, {"checkout", ""}, {"n=1", ""}, {"", "needle"}, {"status:404", ""}};
    for (const auto& [search, body] : searches) {
      TrafficFilter filter = parse_traffic_search(search);
      if (*body != '\0') filter.body_text = body;
      for (const auto& [session, descending] : {std::pair{0, true}, std::pair{0, false}, std::pair{2, true}}) {
        SCOPED_TRACE(std::to_string(methods) + " methods, tally " + std::to_string(tally) + ", session " +
                     std::to_string(session) + (descending ? " desc" : " asc") + ", '" + search + "' body '" +
                     body + "'");
        const Uuid& scope = sessions[static_cast<std::size_t>(session)];
        const std::vector<ScannedRow> expected =
            scan_rows(t.db, scope, filter, descending, "req.timestamp", "req.rowid");
        std::vector<std::string> listed;
        // Pages smaller than what one status holds in the listing table.
        for (std::uint64_t offset = 0; offset < expected.size() + 3; offset += 3) {
          const Listed page = list_ids(t.db, scope, filter, descending, offset, 3);
          EXPECT_EQ(page.total, expected.size());
          listed.insert(listed.end(), page.ids.begin(), page.ids.end());
        }
        std::vector<std::string> ids;
        for (const auto& row : expected) ids.push_back(row.id);
        EXPECT_EQ(listed, ids);
      }
    }
  }
}

// The sort value of each listed event, as text ("null" when absent), in list order.
std::vector<std::string> sort_keys(const std::vector<TrafficEvent>& events, TrafficSortField sort) {
  std::vector<std::string> keys;
  for (const auto& event : events) {
    if (!event.response) {
      keys.push_back("null");
    } else if (sort == TrafficSortField::Status) {
      keys.push_back(std::to_string(event.response->status_code));
    } else if (sort == TrafficSortField::Size) {
      keys.push_back(std::to_string(event.response->size_bytes));
    } else {
      const auto& total = event.response->timing.total_ms;
      keys.push_back(total ? std::to_string(*total) : "null");
    }
  }
  return keys;
}

// Orders by a response column read the present values along the column's index and the events
// without one apart: the sequence of sort values, the set of events and every page's place in it
// are those of the plain sort over the left join (the order among equal values is not defined).
TEST_F(TrafficListingIndexTest, ResponseColumnOrdersListWhatThePlainSortLists) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
  add_events(t.db, sessions, 0, 150);
  const std::pair<TrafficSortField, const char*> sorts[] = {
      {TrafficSortField::Status, "r.status_code"},
      {TrafficSortField::Size, "r.size_bytes"},
      {TrafficSortField::Duration, "r.total_ms"},
  };
  for (const auto& [sort, column] : sorts) {
    for (const char* search : {"", "checkout", "error:true", "status:404", "method:get", "slow:100", "size:1kb"}) {
      for (const bool descending : {true, false}) {
        for (const std::optional<Uuid>& scope : {std::optional<Uuid>(), std::optional<Uuid>(sessions[1])}) {
          SCOPED_TRACE(std::string(column) + " '" + search + "' " + (descending ? "desc" : "asc") +
                       (scope ? " in a session" : ""));
          const TrafficFilter filter = parse_traffic_search(search);
          std::vector<std::string> expected = scan_ids(t.db, scope, filter, descending, column);
          std::vector<TrafficEvent> all;
          std::uint64_t total = 0;
          for (std::uint64_t offset = 0; offset < expected.size() + 7; offset += 7) {
            auto page = query_traffic_events(t.db, scope, filter, sort, descending, offset, 7);
            ASSERT_TRUE(page.has_value()) << page.error().display();
            total = page->total;
            all.insert(all.end(), page->events.begin(), page->events.end());
          }
          EXPECT_EQ(total, expected.size());
          std::vector<TrafficEvent> expected_events;
          for (const auto& id : expected) {
            const auto found = std::find_if(all.begin(), all.end(),
                                             [&](const TrafficEvent& e) { return e.id.to_string() == id; });
            ASSERT_NE(found, all.end()) << id;
            expected_events.push_back(*found);
          }
          EXPECT_EQ(all.size(), expected.size());
          EXPECT_EQ(sort_keys(all, sort), sort_keys(expected_events, sort));
        }
      }
    }
  }
}

// Saves event `i` of the generated traffic again under the id it was stored with: its response is
// stored anew, under the next response row.
void save_again(const SharedDatabase& db, const std::vector<Uuid>& sessions, int i) {
  TrafficEvent event = generated_event(sessions[static_cast<std::size_t>(i) % sessions.size()], i);
  {
    auto connection = db.lock();
    auto stored = connection->prepare("SELECT id FROM traffic_events ORDER BY rowid LIMIT 1 OFFSET ?1");
    ASSERT_TRUE(stored.has_value());
    stored->bind(1, i);
    ASSERT_TRUE(stored->step().value_or(false));
    event.id = Uuid::parse(stored->column_text(0)).value_or(event.id);
  }
  auto saved = save_traffic_event(db, event);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
}

// Every order, over the rows the listing table covers and those above its mark, lists what the
// plain sort lists with the request row (the response row for a response column) breaking ties:
// page by page, whether a page walks the order's index, gathers the matches first, or reads them
// one status at a time (skipping the statuses an offset passes over). Events saved again make the
// response rows of equal statuses run out of request order. Events without a value of a response
// column come apart from the others, in no defined order.
TEST_F(TrafficListingIndexTest, EveryOrderWithTiesListsWhatThePlainSortLists) {
  const struct {
    TrafficSortField sort;
    const char* column;
    const char* tie;
  } sorts[] = {
      {TrafficSortField::Timestamp, "req.timestamp", "req.rowid"}, {TrafficSortField::Method, "req.method", "req.rowid"},
      {TrafficSortField::Host, "req.host", "req.rowid"},          {TrafficSortField::Status, "r.status_code", "r.rowid"},
      {TrafficSortField::Size, "r.size_bytes", "r.rowid"},        {TrafficSortField::Duration, "r.total_ms", "r.rowid"},
  };
  const std::pair<const char*, const char*> searches[] = {
      {"", ""},           {"status:404", ""},  {"method:get", ""},  {"host:api", ""},
      {"checkout", ""},   {"CHECK%OUT", ""},   {"n=12_", ""},       {"ab", ""},
      {"error:true", ""}, {"type:json", ""},   {"size:1kb", ""},    {"status:404 checkout", ""},
      {"", "needle"},     {"method:post", "hay"},
      // Matches in one of the lower statuses only; matches in nearly every event of each status.
      {"201", ""},        {"https", ""},
  };
  for (const std::int64_t covered : {0, 120, 1000}) {
    testing::TrafficDatabase t;
    const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
    add_events(t.db, sessions, 0, 240);
    if (covered > 0) catch_up(t.db, covered);
    // Every tenth event saved again gets a new response row: equal statuses then lie in another
    // order by response row than by request row.
    for (int i = 3; i < 240; i += 10) save_again(t.db, sessions, i);
    for (const auto& [search, body] : searches) {
      TrafficFilter filter = parse_traffic_search(search);
      if (*body != '\0') filter.body_text = body;
      for (const auto& order : sorts) {
        for (const bool descending : {true, false}) {
          for (const std::optional<Uuid>& scope : {std::optional<Uuid>(), std::optional<Uuid>(sessions[1])}) {
            SCOPED_TRACE(std::to_string(covered) + " rows covered, '" + search + "' body '" + body + "' by " +
                         order.column + (descending ? " desc" : " asc") + (scope ? " in a session" : ""));
            const std::vector<ScannedRow> expected = scan_rows(t.db, scope, filter, descending, order.column, order.tie);
            std::vector<std::string> listed;
            for (std::uint64_t offset = 0; offset < expected.size() + 9; offset += 9) {
              auto page = query_traffic_events(t.db, scope, filter, order.sort, descending, offset, 9);
              ASSERT_TRUE(page.has_value()) << page.error().display();
              EXPECT_EQ(page->total, expected.size());
              for (const auto& event : page->events) listed.push_back(event.id.to_string());
            }
            ASSERT_EQ(listed.size(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i) {
              if (expected[i].sort_value_absent) {
                EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const ScannedRow& row) {
                  return row.sort_value_absent && row.id == listed[i];
                })) << "place " << i;
              } else {
                EXPECT_EQ(listed[i], expected[i].id) << "place " << i;
              }
            }
          }
        }
      }
    }
  }
}

// A store written before the indexes existed (by the first eight scripts), or before the listing
// table existed (by the first nine), or before the body indexes (by the first ten), gains them on
// open with what it already held (the bodies are indexed later, in the background), and the
}  // namespace
}  // namespace norvanta::storage
