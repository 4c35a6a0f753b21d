#pragma once
// The traffic list against a plain scan: generated traffic full of case variants, non-ASCII text,
// LIKE wildcards, backslashes, quotes and NUL characters; the plain scan and sort the listing must
// equal; and the catch-up steps the capture writer runs between its batches.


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


namespace norvanta::storage::listing_testing {


using namespace std::string_literals;
using testing::make_event;

struct ScannedRow {
  std::string id;
  bool sort_value_absent = false;
};

// The listing as a plain scan: every condition tested on every joined row, ordered by `order_by`
// and then, when given, by `tie` in the same direction.
inline std::vector<ScannedRow> scan_rows(const SharedDatabase& db, const std::optional<Uuid>& session, TrafficFilter filter,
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

inline std::vector<std::string> scan_ids(const SharedDatabase& db, const std::optional<Uuid>& session,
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

inline Listed list_ids(const SharedDatabase& db, const std::optional<Uuid>& session, const TrafficFilter& filter,
                bool descending, std::uint64_t offset = 0, std::uint64_t limit = 500,
                TrafficSortField sort = TrafficSortField::Timestamp) {
  auto page = query_traffic_events(db, session, filter, sort, descending, offset, limit);
  EXPECT_TRUE(page.has_value()) << page.error().display();
  Listed out;
  if (!page) return out;
  out.total = page->total;
  for (const auto& event : page->events) out.ids.push_back(event.id.to_string());
  return out;
}

// Hosts, paths, methods and content types that differ only in letter case (ASCII and not), hold
// LIKE's wildcards, a backslash, a quote, or text hidden behind a NUL character.
inline const std::array kHosts{"api.example.com"s, "API.Example.COM"s, "café.test"s, "CAFÉ.test"s, "host_1.test"s,
                        "100%.test"s,  "x"s};
inline const std::array kPaths{"/checkout"s,      "/CheckOut/Ünïcödé"s, "/ünïcödé"s,           "/a_b"s,
                        "/a%b"s,           "/a\\b"s,             "/q\"uote"s,           "/x\0hidden"s,
                        "/orders?id=404"s, "/ÉCOLE/école"s,      "/json/report.json"s,  "/"s};
inline const std::array kMethods{"GET"s, "POST"s, "get"s, "DELETE"s, "PATCH"s};
inline const std::array<const char*, 5> kTypes{"application/json", "TEXT/HTML", nullptr, "image/Ünï", "text/x_y%"};

// Event `i` of the generated traffic: a unique, growing request time, and no response for every
// seventh event.
inline TrafficEvent generated_event(const Uuid& session, int i) {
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
inline const std::vector<std::pair<std::string, std::string>> kSearches{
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
    {"host:_ status:404", ""},
    {"% method:get", ""},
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

// Sessions whose events share request times (a copy and its source) leave the order of those events
// over every session undefined: `ties_across_sessions` compares that listing's events, not their order.
inline void expect_same_as_scan(const SharedDatabase& db, const std::vector<Uuid>& sessions,
                                bool ties_across_sessions = false) {
  std::vector<std::optional<Uuid>> scopes{std::nullopt};
  for (const auto& session : sessions) scopes.emplace_back(session);
  const auto in_order = [](std::vector<std::string> ids, bool sort) {
    if (sort) std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const auto& [search, body] : kSearches) {
    TrafficFilter filter = parse_traffic_search(search);
    if (!body.empty()) filter.body_text = body;
    for (const auto& scope : scopes) {
      for (const bool descending : {true, false}) {
        SCOPED_TRACE("search '" + search + "' body '" + body + "' " + (scope ? "in a session" : "everywhere") +
                     (descending ? " newest first" : " oldest first"));
        const bool sort = ties_across_sessions && !scope;
        const std::vector<std::string> expected = in_order(scan_ids(db, scope, filter, descending), sort);
        const Listed listed = list_ids(db, scope, filter, descending);
        EXPECT_EQ(listed.total, expected.size());
        EXPECT_EQ(in_order(listed.ids, sort), expected);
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
inline void catch_up(const SharedDatabase& db, std::int64_t rows) {
  auto connection = db.lock();
  auto step = catch_up_listing_step(*connection, rows);
  ASSERT_TRUE(step.has_value()) << step.error().display();
}

inline std::int64_t single_integer(const SharedDatabase& db, std::string_view sql) {
  auto connection = db.lock();
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0);
}

// The listing table holds, for every request row up to its mark, exactly the row its stored values
// give, and nothing else.
inline void expect_listing_in_step(const SharedDatabase& db) {
  constexpr std::string_view kCovered =
      "SELECT * FROM traffic_list_rows WHERE request_row <= (SELECT last_row FROM traffic_list_mark)";
  EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM (SELECT * FROM traffic_list EXCEPT " + std::string(kCovered) + ")"),
            0);
  EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM (" + std::string(kCovered) + " EXCEPT SELECT * FROM traffic_list)"),
            0);
  EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM traffic_list_stale"), 0);
}

}  // namespace norvanta::storage::listing_testing
