// The traffic list through its indexes against the plain scan: on generated traffic full of case
// variants, non-ASCII text, LIKE wildcards, backslashes, quotes and NUL characters, every filter
// lists exactly the events, in exactly the order, that the straightforward query over the three
// joined tables lists. Also on a store made before the indexes existed and upgraded in place, and
// after inserts, replacements and deletions.

#include "core/text.hpp"
#include "storage/body_search_index.hpp"
#include "storage/listing_rows.hpp"
#include "storage/session_repository.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"
#include "storage/traffic_test_db.hpp"
#include "storage/url_search_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

using namespace std::string_literals;
using testing::make_event;

struct ScannedRow {
  std::string id;
  bool sort_value_absent = false;
};

// The listing as a plain scan: every condition tested on every joined row, ordered by `order_by`
// and then, when given, by `tie` in the same direction.
std::vector<ScannedRow> scan_rows(const SharedDatabase& db, const std::optional<Uuid>& session, TrafficFilter filter,
                                  bool descending, std::string_view order_by, std::string_view tie) {
  std::vector<std::string> where;
  std::vector<std::variant<std::string, std::int64_t, double>> values;
  const auto pattern = [](const std::string& text) { return "%" + text + "%"; };
  if (session) {
    where.push_back("te.session_id = ?");
    values.push_back(session->to_string());
  }
  if (filter.status) {
    where.push_back("r.status_code = ?");
    values.push_back(std::int64_t{*filter.status});
  }
  if (filter.method) {
    where.push_back("req.method = ?");
    values.push_back(*filter.method);
  }
  if (filter.host) {
    where.push_back("req.host LIKE ?");
    values.push_back(pattern(*filter.host));
  }
  if (filter.duration_min_ms) {
    where.push_back("r.total_ms >= ?");
    values.push_back(*filter.duration_min_ms);
  }
  if (filter.size_min_bytes) {
    where.push_back("r.size_bytes >= ?");
    values.push_back(static_cast<std::int64_t>(*filter.size_min_bytes));
  }
  if (filter.content_type) {
    where.push_back("(r.content_type LIKE ? OR req.content_type LIKE ?)");
    for (int i = 0; i < 2; ++i) values.push_back(pattern(*filter.content_type));
  }
  if (filter.protocol) {
    where.push_back("te.protocol = ?");
    values.push_back(normalise_protocol_filter(*filter.protocol));
  }
  if (filter.scheme) {
    where.push_back("req.scheme = ?");
    values.push_back(to_unicode_lower(*filter.scheme));
  }
  if (filter.errors_only) where.push_back("te.error_state != 'NONE'");
  if (filter.bookmarked_only) where.push_back("te.bookmarked = 1");
  if (filter.free_text) {
    where.push_back(
        "(req.url LIKE ? OR req.host LIKE ? OR req.method LIKE ? OR CAST(r.status_code AS TEXT) LIKE ? OR "
        "r.content_type LIKE ? OR req.content_type LIKE ?)");
    for (int i = 0; i < 6; ++i) values.push_back(pattern(*filter.free_text));
  }
  if (filter.body_text) {
    where.push_back(
        "((req.body_kind = 'LOADED' AND CAST(req.body_bytes AS TEXT) LIKE ?) OR "
        "(r.body_kind = 'LOADED' AND CAST(r.body_bytes AS TEXT) LIKE ?))");
    for (int i = 0; i < 2; ++i) values.push_back(pattern(*filter.body_text));
  }
  std::string sql = "SELECT te.id, " + std::string(order_by) +
                    " IS NULL FROM traffic_events te JOIN requests req ON req.traffic_event_id = te.id "
                    "LEFT JOIN responses r ON r.traffic_event_id = te.id";
  for (std::size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  const std::string direction = descending ? " DESC" : " ASC";
  sql += " ORDER BY " + std::string(order_by) + direction;
  if (!tie.empty()) sql += ", " + std::string(tie) + direction;

  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  std::vector<ScannedRow> rows;
  if (!statement) return rows;
  int index = 1;
  for (const auto& value : values) std::visit([&](const auto& v) { statement->bind(index++, v); }, value);
  while (statement->step().value_or(false)) rows.push_back({statement->column_text(0), statement->column_int64(1) != 0});
  return rows;
}

std::vector<std::string> scan_ids(const SharedDatabase& db, const std::optional<Uuid>& session,
                                  const TrafficFilter& filter, bool descending,
                                  std::string_view order_by = "req.timestamp") {
  std::vector<std::string> ids;
  for (auto& row : scan_rows(db, session, filter, descending, order_by, {})) ids.push_back(std::move(row.id));
  return ids;
}

struct Listed {
  std::vector<std::string> ids;
  std::uint64_t total = 0;
};

Listed list_ids(const SharedDatabase& db, const std::optional<Uuid>& session, const TrafficFilter& filter,
                bool descending, std::uint64_t offset = 0, std::uint64_t limit = 500) {
  auto page = query_traffic_events(db, session, filter, TrafficSortField::Timestamp, descending, offset, limit);
  EXPECT_TRUE(page.has_value()) << page.error().display();
  Listed out;
  if (!page) return out;
  out.total = page->total;
  for (const auto& event : page->events) out.ids.push_back(event.id.to_string());
  return out;
}

// Hosts, paths, methods and content types that differ only in letter case (ASCII and not), hold
// LIKE's wildcards, a backslash, a quote, or text hidden behind a NUL character.
const std::array kHosts{"api.example.com"s, "API.Example.COM"s, "café.test"s, "CAFÉ.test"s, "host_1.test"s,
                        "100%.test"s,  "x"s};
const std::array kPaths{"/checkout"s,      "/CheckOut/Ünïcödé"s, "/ünïcödé"s,           "/a_b"s,
                        "/a%b"s,           "/a\\b"s,             "/q\"uote"s,           "/x\0hidden"s,
                        "/orders?id=404"s, "/ÉCOLE/école"s,      "/json/report.json"s,  "/"s};
const std::array kMethods{"GET"s, "POST"s, "get"s, "DELETE"s, "PATCH"s};
const std::array<const char*, 5> kTypes{"application/json", "TEXT/HTML", nullptr, "image/Ünï", "text/x_y%"};

// Event `i` of the generated traffic: a unique, growing request time, and no response for every
// seventh event.
TrafficEvent generated_event(const Uuid& session, int i) {
  const std::string& host = kHosts[static_cast<std::size_t>(i) % kHosts.size()];
  const std::string& path = kPaths[static_cast<std::size_t>(i * 5 + i / 7) % kPaths.size()];
  TrafficEvent event = make_event(session, "https://" + host + path + (i % 3 == 0 ? "?n=" + std::to_string(i) : ""),
                                  static_cast<std::uint16_t>(std::array{200, 201, 404, 500, 302}[i % 5]));
  event.request.host = host;
  event.request.method = kMethods[static_cast<std::size_t>(i) % kMethods.size()];
  event.request.timestamp = *parse_time("2025-03-01T00:00:00Z") + std::chrono::seconds(i);
  event.request.scheme = i % 4 == 0 ? "http" : "https";
  event.protocol = i % 5 == 0 ? Protocol::Http2 : Protocol::Http1;
  if (const char* type = kTypes[static_cast<std::size_t>(i / 2) % kTypes.size()]) event.request.content_type = type;
  if (i % 4 == 1) event.request.body = Body::loaded(std::string_view(i % 8 == 1 ? "Find the NEEDLE" : "hay"));
  // Text past a NUL, which a body search does not read, and bytes that are not UTF-8.
  if (i % 9 == 2) event.request.body = Body::loaded(std::string_view("nul\0needle after nul", 21));
  if (i % 10 == 7) event.request.body = Body::loaded(std::string_view("\xff\xfe bad \xc3(NEEDLE) 100% x_y \xe2\x82"));
  if (i % 7 == 3) {
    event.response.reset();
    event.error_state = ErrorState::TransportFailure;
  } else {
    if (const char* type = kTypes[static_cast<std::size_t>(i) % kTypes.size()]) event.response->content_type = type;
    event.response->size_bytes = static_cast<std::uint64_t>(i * 37 % 5000);
    event.response->timing.total_ms = static_cast<double>(i * 13 % 700);
    if (i % 10 == 4) event.response->timing.total_ms.reset();
    if (i % 6 == 0) event.response->body = Body::loaded(std::string_view("a needle in ünïcödé"));
    if (event.response->status_code >= 400) event.error_state = ErrorState::HttpError;
  }
  return event;
}

// Search texts (the list's own syntax) and body texts covering every road: words the trigram index
// answers alone, words with wildcards it narrows, words too short for it, words found only in a
// host, a method, a status or a content type, and every filter key.
const std::vector<std::pair<std::string, std::string>> kSearches{
    {"", ""},
    {"checkout", ""},
    {"CHECKOUT", ""},
    {"CheckOut", ""},
    {"ünïcödé", ""},
    {"ÜNÏCÖDÉ", ""},
    {"Ünï", ""},
    {"école", ""},
    {"ÉCOLE", ""},
    {"café", ""},
    {"CAFÉ", ""},
    {"afé", ""},
    {"100%", ""},
    {"0%.t", ""},
    {"a_b", ""},
    {"_b", ""},
    {"a%b", ""},
    {"ch%k_ut", ""},
    {"check_ut", ""},
    {"CHECK%OUT", ""},
    {"ünïc_dé", ""},
    {"éco_e", ""},
    {"n=12_", ""},
    {"n=1%", ""},
    {"ple.c_m", ""},
    {"a\\", ""},
    {"\\b", ""},
    {"a_", ""},
    {"Ü", ""},
    {"ü", ""},
    {"cO", ""},
    {"a\\b", ""},
    {"\\", ""},
    {"q\"uote", ""},
    {"\"", ""},
    {"hidden", ""},
    {"/x", ""},
    {"ab", ""},
    {"é", ""},
    {"x", ""},
    {"%", ""},
    {"_", ""},
    {"json", ""},
    {"JSON", ""},
    {"x_y", ""},
    {"404", ""},
    {"40", ""},
    {"post", ""},
    {"PATCH", ""},
    {"example", ""},
    {"n=1", ""},
    {"n=12", ""},
    {"https://api.example.com/checkout", ""},
    {"host:api", ""},
    {"host:CAFÉ", ""},
    {"host:é", ""},
    {"host:_", ""},
    {"host:", ""},
    {"status:404", ""},
    {"status:404 checkout", ""},
    {"method:get", ""},
    {"method:post json", ""},
    {"size:1kb", ""},
    {"slow:350", ""},
    {"slow:350 error:true", ""},
    {"error:true", ""},
    {"error:true ünïcödé", ""},
    {"bookmarked:true", ""},
    {"type:json", ""},
    {"type:TEXT", ""},
    {"type:ünï", ""},
    {"type:x_y%", ""},
    {"scheme:http", ""},
    {"scheme:HTTPS", ""},
    {"protocol:h2", ""},
    {"protocol:http1", ""},
    {"protocol:ws", ""},
    {"status:404 host:api", ""},
    {"method:get status:200 checkout", ""},
    {"type:json status:500", ""},
    {"scheme:http protocol:h1 error:true", ""},
    {"slow:100 size:1kb", ""},
    {"bookmarked:true json", ""},
    {"status:404 n=12", ""},
    {"type:json n=12", ""},
    {"host:api n=12_", ""},
    {"error:true bookmarked:true n=12", ""},
    {"slow:100 size:1kb method:get n=12", ""},
    {"n=12", "needle"},
    {"type:html", "needle"},
    {"", "needle"},
    {"", "NEEDLE"},
    {"", "ünï"},
    {"", "ÜNÏ"},
    {"", "need_e"},
    {"", "%"},
    {"", "a n"},
    {"", "after nul"},
    {"", "nul"},
    {"", "needle after"},
    {"", "\xef\xbf\xbd(nee"},
    {"", "bad \xef\xbf\xbd"},
    {"", "0% x_y"},
    {"", "x_y"},
    {"", "bad%needle"},
    {"", "need_e)"},
    {"", "ünïcödé"},
    {"", "ÜNÏCÖDÉ"},
    {"", "needle in ünïcödé and more"},
    {"status:404", "NEEDLE)"},
    {"checkout", "needle"},
    {"status:200", "needle"},
    {"method:post", "NEEDLE"},
    {"ab", "hay"},
};

void expect_same_as_scan(const SharedDatabase& db, const std::vector<Uuid>& sessions) {
  std::vector<std::optional<Uuid>> scopes{std::nullopt};
  for (const auto& session : sessions) scopes.emplace_back(session);
  for (const auto& [search, body] : kSearches) {
    TrafficFilter filter = parse_traffic_search(search);
    if (!body.empty()) filter.body_text = body;
    for (const auto& scope : scopes) {
      for (const bool descending : {true, false}) {
        SCOPED_TRACE("search '" + search + "' body '" + body + "' " + (scope ? "in a session" : "everywhere") +
                     (descending ? " newest first" : " oldest first"));
        const std::vector<std::string> expected = scan_ids(db, scope, filter, descending);
        const Listed listed = list_ids(db, scope, filter, descending);
        EXPECT_EQ(listed.total, expected.size());
        EXPECT_EQ(listed.ids, expected);
      }
    }
  }
}

class TrafficListingIndexTest : public ::testing::Test {
 protected:
  void add_events(SharedDatabase& db, const std::vector<Uuid>& sessions, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      auto saved = save_traffic_event(db, generated_event(sessions[static_cast<std::size_t>(i) % sessions.size()], i));
      ASSERT_TRUE(saved.has_value()) << saved.error().display();
    }
  }
};

// Brings the URL index and the listing table up to date by up to `rows` rows, as the capture
// writer does between its batches.
void catch_up(const SharedDatabase& db, std::int64_t rows) {
  auto connection = db.lock();
  auto step = catch_up_listing_step(*connection, rows);
  ASSERT_TRUE(step.has_value()) << step.error().display();
}

std::int64_t single_integer(const SharedDatabase& db, std::string_view sql) {
  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0);
}

// The listing table holds, for every request row up to its mark, exactly the row its stored values
// give, and nothing else.
void expect_listing_in_step(const SharedDatabase& db) {
  constexpr std::string_view kCovered =
      "SELECT * FROM traffic_list_rows WHERE request_row <= (SELECT last_row FROM traffic_list_mark)";
  EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM (SELECT * FROM traffic_list EXCEPT " + std::string(kCovered) + ")"),
            0);
  EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM (" + std::string(kCovered) + " EXCEPT SELECT * FROM traffic_list)"),
            0);
  EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM traffic_list_stale"), 0);
}

// Whatever part of the store the URL index and the listing table cover (none of it, as right after
// capture; some; all of it), every filter lists what the plain scan lists.
TEST_F(TrafficListingIndexTest, EveryFilterListsWhatThePlainScanLists) {
  const struct {
    const char* name;
    std::int64_t rows_covered;
  } cases[] = {{"nothing covered", 0}, {"first half covered", 120}, {"everything covered", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TrafficDatabase t;
    const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
    add_events(t.db, sessions, 0, 240);
    t.exec("UPDATE traffic_events SET bookmarked = 1 WHERE rowid % 11 = 0");
    if (c.rows_covered > 0) catch_up(t.db, c.rows_covered);
    expect_listing_in_step(t.db);
    expect_same_as_scan(t.db, sessions);
  }
}

// A session whose other conditions leave many events gathers a free text's matches first and keeps
// those the session leaves; one that leaves few tests the text on each of them. Both list what the
// plain scan lists, newest and oldest first, from a page that starts inside the matches.
TEST_F(TrafficListingIndexTest, ASessionTextSearchListsTheSameWhicheverSideLeadsIt) {
  testing::TrafficDatabase t;
  const Uuid many = t.add_session("many");
  const Uuid few = t.add_session("few");
  add_events(t.db, {many}, 0, 10'100);
  add_events(t.db, {few}, 20'000, 400);
  catch_up(t.db, 10'000);  // the newest rows stay above the listing's mark
  for (const Uuid& session : {many, few}) {
    for (const char* search : {"checkout", "method:get checkout", "status:404 checkout"}) {
      for (const bool descending : {true, false}) {
        SCOPED_TRACE(std::string(session == many ? "many" : "few") + " '" + search + "'" +
                     (descending ? " newest first" : " oldest first"));
        const TrafficFilter filter = parse_traffic_search(search);
        const std::vector<std::string> expected = scan_ids(t.db, session, filter, descending);
        const Listed listed = list_ids(t.db, session, filter, descending, 3, 40);
        EXPECT_EQ(listed.total, expected.size());
        ASSERT_GT(expected.size(), 3u);
        const std::size_t end = std::min<std::size_t>(expected.size(), 43);
        EXPECT_EQ(listed.ids, std::vector<std::string>(expected.begin() + 3, expected.begin() + static_cast<long>(end)));
      }
    }
  }
}

// Rows the listing table covers follow every later change of what they copy: bookmarks, errors,
// protocols, an event saved again with another request and response or without one, deleted
// sessions, a row number used again after the newest rows were deleted, and clearing everything.
TEST_F(TrafficListingIndexTest, TheListingTableFollowsEveryChangeOfTheRowsItCovers) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two"), t.add_session("three")};
  add_events(t.db, sessions, 0, 90);
  catch_up(t.db, 1000);
  const auto first_event_of = [&](const Uuid& session) {
    auto page = query_traffic_events(t.db, session, {}, TrafficSortField::Timestamp, false, 0, 1);
    EXPECT_TRUE(page.has_value() && !page->events.empty());
    return page && !page->events.empty() ? page->events.front() : TrafficEvent{};
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"bookmarked", [&] { t.exec("UPDATE traffic_events SET bookmarked = 1 WHERE rowid % 5 = 0"); }},
      {"error states and protocols",
       [&] { t.exec("UPDATE traffic_events SET error_state = 'NONE', protocol = 'GRPC' WHERE rowid % 3 = 0"); }},
      {"saved again with another request and response",
       [&] {
         TrafficEvent event = first_event_of(sessions[0]);
         event.request.url = "http://other.test/renamed/checkout";
         event.request.host = "other.test";
         event.request.scheme = "http";
         event.request.method = "PATCH";
         event.request.content_type = "text/x_y%";
         event.response = make_event(sessions[0]).response;
         event.response->status_code = 418;
         event.response->content_type = "application/json";
         event.response->size_bytes = 4096;
         ASSERT_TRUE(save_traffic_event(t.db, event).has_value());
       }},
      {"saved again without a response",
       [&] {
         TrafficEvent event = first_event_of(sessions[1]);
         event.response.reset();
         event.error_state = ErrorState::TransportFailure;
         ASSERT_TRUE(save_traffic_event(t.db, event).has_value());
       }},
      {"a response changed in place", [&] { t.exec("UPDATE responses SET status_code = 503, total_ms = NULL WHERE rowid % 4 = 1"); }},
      {"bodies changed in place",
       [&] {
         t.exec("UPDATE responses SET body_kind = 'LOADED', body_bytes = CAST('changed NEEDLE' AS BLOB) "
                "WHERE rowid % 5 = 2");
         t.exec("UPDATE requests SET body_kind = 'UNAVAILABLE', body_bytes = NULL WHERE rowid % 3 = 1");
       }},
      {"a session deleted", [&] { ASSERT_TRUE(delete_session_by_id(t.db, sessions[2]).has_value()); }},
      {"a row number used again",
       [&] {
         t.exec("DELETE FROM traffic_events WHERE rowid IN (SELECT rowid FROM traffic_events ORDER BY rowid DESC LIMIT 5)");
         add_events(t.db, {sessions[0]}, 500, 3);
       }},
      {"stored above the mark, then half of it covered",
       [&] {
         add_events(t.db, {sessions[0], sessions[1]}, 600, 40);
         catch_up(t.db, 20);
       }},
      {"everything cleared", [&] { ASSERT_TRUE(delete_all_sessions(t.db).has_value()); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_listing_in_step(t.db);
    expect_same_as_scan(t.db, {sessions[0], sessions[1]});
  }
  EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM traffic_list"), 0);
  EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM traffic_list_sessions"), 0);
  // Every body was taken out of the body indexes with the text it was indexed with: a trigram of
  // each kind of body finds nothing.
  for (const std::string index : {"request_body_search", "response_body_search"}) {
    for (const char* trigram : {"hay", "edl", "nul", "bad", "ang", "cöd"}) {
      EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM " + index + " WHERE " + index + " MATCH '" + trigram + "'"),
                0)
          << index << " " << trigram;
    }
  }
}

// The rows a capture transaction writes itself, from the values it stored, are the rows the stored
// values give: every kind of generated event, and a session numbered by the transaction.
// Rows stored above the mark by someone else leave the transaction's rows to the catch-up steps.
TEST_F(TrafficListingIndexTest, ACaptureTransactionListsItsOwnRowsAsTheyAreStored) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
  add_events(t.db, sessions, 0, 30);
  catch_up(t.db, 1000);
  const auto capture = [&](const std::vector<Uuid>& into, int first, int count) {
    std::vector<TrafficEvent> events;
    for (int i = first; i < first + count; ++i) {
      events.push_back(generated_event(into[static_cast<std::size_t>(i) % into.size()], i));
    }
    auto connection = t.db.lock();
    ASSERT_TRUE(connection->in_transaction([&]() -> StorageResult<void> {
      TransactionListingRows listing;
      for (const auto& event : events) {
        auto rows = insert_new_traffic_event(*connection, event);
        if (!rows) return std::unexpected(rows.error());
        listing.add(event, *rows);
      }
      listing.write(*connection);
      return {};
    }));
  };
  const auto mark = [&] { return single_integer(t.db, "SELECT last_row FROM traffic_list_mark"); };
  const auto last_row = [&] { return single_integer(t.db, "SELECT MAX(rowid) FROM requests"); };

  capture({sessions[0], sessions[1], t.add_session("numbered by the capture")}, 100, 70);
  EXPECT_EQ(mark(), last_row());
  expect_listing_in_step(t.db);
  expect_same_as_scan(t.db, sessions);

  add_events(t.db, sessions, 300, 2);  // stored by someone else, above the mark
  const std::int64_t before = mark();
  capture(sessions, 400, 10);
  EXPECT_EQ(mark(), before);
  EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM traffic_list WHERE request_row > " + std::to_string(before)), 0);
  expect_same_as_scan(t.db, sessions);
  catch_up(t.db, 1000);
  EXPECT_EQ(mark(), last_row());
  expect_listing_in_step(t.db);
}

// Pages of one event walk the time index and check each row; a page of all collects the matches
// through the indexes and sorts them. Both give the plain scan's order.
TEST_F(TrafficListingIndexTest, PagesOfOneWalkTheSameOrderAsTheScan) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
  add_events(t.db, sessions, 0, 120);
  for (const char* search : {"checkout", "ch%k_ut", "json", "404", "host:api", "error:true", "slow:100", "size:2kb"}) {
    SCOPED_TRACE(search);
    const TrafficFilter filter = parse_traffic_search(search);
    const std::vector<std::string> expected = scan_ids(t.db, sessions[0], filter, true);
    std::vector<std::string> one_by_one;
    for (std::uint64_t offset = 0; offset < expected.size(); ++offset) {
      const Listed page = list_ids(t.db, sessions[0], filter, true, offset, 1);
      EXPECT_EQ(page.total, expected.size());
      one_by_one.insert(one_by_one.end(), page.ids.begin(), page.ids.end());
    }
    EXPECT_EQ(one_by_one, expected);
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

// Every order, over the rows the listing table covers and those above its mark, lists what the
// plain sort lists with the request row (the response row for a response column) breaking ties:
// page by page, whether a page walks the order's index or gathers the matches first. Events
// without a value of a response column come apart from the others, in no defined order.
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
  };
  for (const std::int64_t covered : {0, 120, 1000}) {
    testing::TrafficDatabase t;
    const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
    add_events(t.db, sessions, 0, 240);
    if (covered > 0) catch_up(t.db, covered);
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
// triggers keep them in step with later inserts, replacements and deletions (cascades included).
TEST_F(TrafficListingIndexTest, AnOlderStoreUpgradesInPlaceAndStaysInStep) {
  for (const std::size_t scripts : {8u, 9u, 10u}) {
    SCOPED_TRACE("written by the first " + std::to_string(scripts) + " scripts");
    norvanta::testing::TempDir dir;
    const auto path = dir.path() / "norvanta.sqlite3";
    std::vector<Uuid> sessions;
    {
      auto connection = Connection::open(path);
      ASSERT_TRUE(connection.has_value());
      const auto all = schema_migrations();
      ASSERT_GT(all.size(), scripts);
      ASSERT_TRUE(run_migrations(**connection, all.first(scripts)).has_value());
      SharedDatabase db(std::move(*connection));
      for (const char* name : {"one", "two", "three"}) {
        auto session = insert_session(db, name);
        ASSERT_TRUE(session.has_value());
        sessions.push_back(session->id);
      }
      add_events(db, sessions, 0, 150);
    }
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(run_migrations(**connection).has_value());
    SharedDatabase db(std::move(*connection));
    // A listing table older than the store's events left them above its mark.
    if (scripts < 10) {
      EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM traffic_list"), 150);
    }
    expect_listing_in_step(db);
    expect_same_as_scan(db, sessions);

    add_events(db, sessions, 150, 60);
    // Saving an event again replaces its URL.
    TrafficEvent replaced = generated_event(sessions[0], 3);
    {
      auto page = query_traffic_events(db, sessions[0], parse_traffic_search("checkout"), TrafficSortField::Timestamp,
                                       true, 0, 1);
      ASSERT_TRUE(page.has_value());
      ASSERT_FALSE(page->events.empty());
      replaced = page->events.front();
    }
    replaced.request.url = "https://api.example.com/renamed/ünïcödé";
    ASSERT_TRUE(save_traffic_event(db, replaced).has_value());
    ASSERT_TRUE(delete_session_by_id(db, sessions[1]).has_value());
    expect_listing_in_step(db);
    expect_same_as_scan(db, {sessions[0], sessions[2]});
    // Once the rows above its mark are indexed (the capture writer's work between batches), the
    // index holds one entry per stored request, no more: every generated URL starts with https.
    ASSERT_TRUE(index_urls_above_mark(*db.lock()).has_value());
    constexpr std::string_view kIndexedUrls =
        "SELECT COUNT(*) FROM request_url_search WHERE request_url_search MATCH '\"http\"'";
    EXPECT_EQ(single_integer(db, kIndexedUrls), single_integer(db, "SELECT COUNT(*) FROM requests"));
    // The bodies stored before the upgrade, and since, are indexed in the background the same way.
    ASSERT_TRUE(index_bodies_above_mark(*db.lock()).has_value());
    EXPECT_EQ(single_integer(db, "SELECT last_rowid FROM response_body_search_mark"),
              single_integer(db, "SELECT MAX(rowid) FROM responses"));
    expect_same_as_scan(db, {sessions[0], sessions[2]});

    ASSERT_TRUE(delete_all_sessions(db).has_value());
    EXPECT_EQ(single_integer(db, kIndexedUrls), 0);
    EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM response_body_search WHERE response_body_search MATCH 'edl'"), 0);
    EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM traffic_list"), 0);
    EXPECT_EQ(list_ids(db, std::nullopt, parse_traffic_search("checkout"), true).total, 0u);
    auto connection_after = db.lock();
    EXPECT_TRUE(
        connection_after->execute("INSERT INTO request_url_search (request_url_search) VALUES ('integrity-check')")
            .has_value());
  }
}

// Rows stored after the last search are indexed by the next one; a row number used again after the
// newest row was deleted is indexed as it is stored.
TEST_F(TrafficListingIndexTest, RowsAfterTheLastSearchAndReusedRowsAreFound) {
  testing::TrafficDatabase t;
  const Uuid kept = t.add_session("kept");
  const Uuid dropped = t.add_session("dropped");
  add_events(t.db, {kept}, 0, 12);
  const auto found = [&](const char* word) {
    return list_ids(t.db, std::nullopt, parse_traffic_search(word), true).total;
  };
  EXPECT_EQ(found("checkout"), scan_ids(t.db, std::nullopt, parse_traffic_search("checkout"), true).size());
  t.save(make_event(dropped, "https://api.example.com/newest-then-gone"));
  EXPECT_EQ(found("newest-then"), 1u);
  ASSERT_TRUE(delete_session_by_id(t.db, dropped).has_value());
  EXPECT_EQ(found("newest-then"), 0u);
  t.save(make_event(kept, "https://api.example.com/stored-in-a-reused-row"));
  t.save(make_event(kept, "https://api.example.com/stored-above-the-mark"));
  EXPECT_EQ(found("reused-row"), 1u);
  EXPECT_EQ(found("above-the-mark"), 1u);
  expect_same_as_scan(t.db, {kept});
}

// A step of the body indexes covers many small bodies, but large ones a few at a time, so that the
// capture writer is never held back for long; the bodies are found either way.
TEST_F(TrafficListingIndexTest, LargeBodiesAreIndexedABoundedAmountAtATime) {
  testing::TrafficDatabase t;
  const Uuid session = t.add_session("bodies");
  for (int i = 0; i < 3; ++i) {
    TrafficEvent event = make_event(session, "https://api.example.com/large/" + std::to_string(i));
    event.response->body = Body::loaded(std::string(300'000, 'a') + "needle-" + std::to_string(i));
    t.save(event);
  }
  for (int i = 0; i < 5; ++i) t.save(make_event(session, "https://api.example.com/small/" + std::to_string(i)));
  const auto mark = [&] { return single_integer(t.db, "SELECT last_rowid FROM response_body_search_mark"); };
  const auto step = [&] {
    auto covered = index_bodies_above_mark_step(*t.db.lock(), 1'000);
    EXPECT_TRUE(covered.has_value());
    return covered.value_or(-1);
  };
  EXPECT_EQ(step(), 1'000);  // the text bound ended it: more remains
  EXPECT_EQ(mark(), 1);
  while (step() == 1'000) {
  }
  EXPECT_EQ(mark(), single_integer(t.db, "SELECT MAX(rowid) FROM responses"));
  TrafficFilter filter;
  filter.body_text = "needle-2";
  EXPECT_EQ(list_ids(t.db, std::nullopt, filter, true).total, 1u);
}

// A step that is asked to stop (records wait to be stored) commits what it has indexed after its
// current hundred rows, and the next step carries on from there; searches stay exact meanwhile.
TEST_F(TrafficListingIndexTest, IndexStepsStopAfterTheirCurrentHundredRowsWhenAsked) {
  testing::TrafficDatabase t;
  const Uuid session = t.add_session("steps");
  for (int i = 0; i < 250; ++i) {
    TrafficEvent event = make_event(session, "https://api.example.com/step/" + std::to_string(i));
    event.request.body = Body::loaded("request " + std::to_string(i));
    event.response->body = Body::loaded("response " + std::to_string(i));
    t.save(event);
  }
  const auto mark = [&](const std::string& table) {
    return single_integer(t.db, "SELECT last_rowid FROM " + table);
  };
  const auto hundredth_row = [&](const std::string& table) {
    return single_integer(t.db, "SELECT rowid FROM " + table + " ORDER BY rowid LIMIT 1 OFFSET 99");
  };
  const auto newest_row = [&](const std::string& table) {
    return single_integer(t.db, "SELECT MAX(rowid) FROM " + table);
  };
  const StopEarly stop_at_once = [] { return true; };

  auto urls = index_urls_above_mark_step(*t.db.lock(), 1'000, stop_at_once);
  ASSERT_TRUE(urls.has_value()) << urls.error().display();
  EXPECT_EQ(*urls, 100);
  EXPECT_EQ(mark("request_url_search_mark"), hundredth_row("requests"));

  // The request side stops after its first hundred and the response side waits for the next step.
  auto bodies = index_bodies_above_mark_step(*t.db.lock(), 1'000, stop_at_once);
  ASSERT_TRUE(bodies.has_value()) << bodies.error().display();
  EXPECT_EQ(*bodies, 100);
  EXPECT_EQ(mark("request_body_search_mark"), hundredth_row("requests"));
  EXPECT_EQ(mark("response_body_search_mark"), 0);

  for (const auto& [word, body_text] : {std::pair{"/step/42"s, false}, {"/step/242"s, false},
                                        {"request 42"s, true}, {"response 242"s, true}}) {
    TrafficFilter filter;
    (body_text ? filter.body_text : filter.free_text) = word;
    EXPECT_EQ(list_ids(t.db, std::nullopt, filter, true).total, 1u) << word;
  }

  auto rest = catch_up_listing_step(*t.db.lock(), 1'000);
  ASSERT_TRUE(rest.has_value()) << rest.error().display();
  EXPECT_EQ(*rest, 250);  // the response side's whole first step
  for (const std::string table : {"request_url_search_mark", "request_body_search_mark"}) {
    EXPECT_EQ(mark(table), newest_row("requests")) << table;
  }
  EXPECT_EQ(mark("response_body_search_mark"), newest_row("responses"));
}

}  // namespace
}  // namespace norvanta::storage
