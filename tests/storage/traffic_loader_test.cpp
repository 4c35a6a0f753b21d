#include "storage/traffic_loader.hpp"

#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

class TrafficLoaderTest : public ::testing::Test {
 protected:
  TrafficLoaderTest() : session_(t_.add_session()), event_(make_event(session_)) { t_.save(event_); }

  // Overwrites columns of the event's rows with raw SQL values.
  void set(std::string_view table, std::string_view assignments) {
    const std::string key = table == "traffic_events" ? "id" : "traffic_event_id";
    t_.exec(std::string("UPDATE ") + std::string(table) + " SET " + std::string(assignments) + " WHERE " + key +
            " = '" + event_.id.to_string() + "'");
  }

  StorageResult<TrafficEvent> load() { return load_traffic_event(t_.db, event_.id); }

  TrafficDatabase t_;
  Uuid session_;
  TrafficEvent event_;
};

TEST_F(TrafficLoaderTest, MissingEventOrRequestRowIsNotFound) {
  EXPECT_EQ(load_traffic_event(t_.db, Uuid::random_v4()).error(), StorageError::not_found());
  t_.exec("DELETE FROM requests");
  EXPECT_EQ(load().error(), StorageError::not_found());
}

TEST_F(TrafficLoaderTest, BodyColumnsReadBack) {
  const struct {
    const char* columns;
    Body expected;
  } cases[] = {
      {"body_kind = 'LOADED', body_bytes = NULL, body_size = 120", Body::deferred(120)},
      {"body_kind = 'LOADED', body_bytes = X'', body_size = 0", Body{LoadedBody{{}, 0}}},
      {"body_kind = 'LOADED', body_bytes = X'4869', body_size = 7", Body{LoadedBody{{0x48, 0x69}, 7}}},
      {"body_kind = 'DEFERRED', body_bytes = X'00', body_size = 3", Body::deferred(3)},
      {"body_kind = 'UNAVAILABLE', body_unavailable_reason = NULL", Body::unavailable("Unknown")},
      {"body_kind = 'UNAVAILABLE', body_unavailable_reason = 'a \"b\"'", Body::unavailable("a \"b\"")},
      {"body_kind = 'EMPTY', body_bytes = X'01'", Body::empty()},
      {"body_kind = 'loaded', body_bytes = X'01'", Body::empty()},
      {"body_kind = ''", Body::empty()},
      {"body_kind = 'DEFERRED', body_size = -1", Body::deferred(18446744073709551615ull)},
  };
  for (const auto& c : cases) {
    set("requests", "body_kind = 'EMPTY', body_bytes = NULL, body_size = 0, body_unavailable_reason = NULL");
    set("requests", c.columns);
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << c.columns << ": " << loaded.error().display();
    EXPECT_EQ(loaded->request.body, c.expected) << c.columns;
    EXPECT_EQ(load_request_body(t_.db, event_.id), c.expected) << c.columns;
  }
}

TEST_F(TrafficLoaderTest, ColumnsOfTheWrongStorageClassFailTheLoad) {
  const struct {
    const char* table;
    const char* columns;
  } cases[] = {
      // Column affinity turns most stray values into the column's class, so these are the ones
      // that really reach the reader with the wrong class.
      {"responses", "status_text = X'4f4b'"},
      {"responses", "body_size = 'large'"},
      {"responses", "size_bytes = 1.5"},
      {"responses", "total_ms = 'fast'"},
      {"responses", "tls_valid = 'yes'"},
      {"requests", "port = 80.5"},
      {"requests", "body_bytes = 'text'"},
      {"requests", "method = X'474554'"},
      {"traffic_events", "bookmarked = 'yes'"},
      {"traffic_events", "notes = X'00'"},
  };
  for (const auto& c : cases) {
    TrafficDatabase fresh;
    TrafficEvent event = make_event(fresh.add_session());
    event.response->tls_info = TlsInfo{};
    fresh.save(event);
    fresh.exec(std::string("UPDATE ") + c.table + " SET " + c.columns);
    auto loaded = load_traffic_event(fresh.db, event.id);
    ASSERT_FALSE(loaded.has_value()) << c.columns;
    EXPECT_EQ(loaded.error().kind, StorageError::Kind::Database) << c.columns;
  }
}

TEST_F(TrafficLoaderTest, StoredTextsThatDoNotParseFallBack) {
  t_.exec("PRAGMA foreign_keys = OFF");
  set("traffic_events", "session_id = 'not-a-uuid', protocol = 'web_socket', error_state = 'http_error'");
  set("requests", "timestamp = '2025-03-01T12:00:00+02:00'");
  set("requests", "port = 65536");
  set("responses", "status_code = 70000");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->session_id.is_nil());
  EXPECT_EQ(loaded->protocol, Protocol::Http1);
  EXPECT_EQ(loaded->error_state, ErrorState::None);
  EXPECT_EQ(loaded->request.timestamp, parse_time("2025-03-01T10:00:00Z"));
  EXPECT_EQ(loaded->request.port, 0);
  EXPECT_EQ(loaded->response->status_code, 4464);

  const Timestamp before = now_utc();
  set("requests", "timestamp = 'yesterday'");
  loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_GE(loaded->request.timestamp, before);
}

TEST_F(TrafficLoaderTest, TlsInfoNeedsProtocolCipherOrSubject) {
  set("responses", "tls_cert_issuer = 'CN=x', tls_valid = 1");
  EXPECT_FALSE(load()->response->tls_info.has_value());
  set("responses", "tls_protocol = 'TLSv1_2', tls_cert_issuer = NULL, tls_valid = NULL, tls_cert_not_before = 'bad'");
  TlsInfo expected;
  expected.protocol = "TLSv1_2";
  EXPECT_EQ(load()->response->tls_info, expected);
}

TEST_F(TrafficLoaderTest, ConnectionInfoWhenAnyColumnIsSet) {
  EXPECT_FALSE(load()->request.connection_info.has_value());
  set("requests", "reused_connection = 0");
  EXPECT_EQ(load()->request.connection_info, (ConnectionInfo{std::nullopt, std::nullopt, false}));
}

TEST_F(TrafficLoaderTest, UnreadableChildRowsAreLeftOut) {
  const std::string id = event_.id.to_string();
  t_.exec("INSERT INTO cookies (owner_type, owner_id, name, value, secure) VALUES ('REQUEST', '" + id +
          "', 'bad', 'x', 1.5), ('REQUEST', '" + id + "', 'good', 'y', 1)");
  t_.exec("INSERT INTO headers (owner_type, owner_id, name, value, ordinal) VALUES ('REQUEST', '" + id +
          "', 'B', '2', 1), ('REQUEST', '" + id + "', 'A', '1', 0), ('REQUEST', '" + id + "', 'N', X'00', 2)");
  t_.exec("UPDATE traffic_events SET rules_matched_json = NULL, rule_effects_json = '[]'");
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->request.cookies.size(), 1u);
  EXPECT_EQ(loaded->request.cookies[0].name, "good");
  EXPECT_EQ(loaded->request.cookies[0].secure, true);
  EXPECT_EQ(loaded->request.headers, (std::vector<Header>{{"A", "1"}, {"B", "2"}}));
  EXPECT_TRUE(loaded->rules_matched.empty());
  EXPECT_TRUE(loaded->rule_effects.empty());
}

TEST_F(TrafficLoaderTest, ResponseBodyOfAnExchangeWithoutResponseIsNotFound) {
  EXPECT_EQ(load_response_body(t_.db, event_.id), event_.response->body);
  t_.exec("DELETE FROM responses");
  EXPECT_FALSE(load()->response.has_value());
  EXPECT_EQ(load_response_body(t_.db, event_.id).error(), StorageError::not_found());
  EXPECT_EQ(load_request_body(t_.db, Uuid::random_v4()).error(), StorageError::not_found());
}

TEST(TrafficBookmarksTest, NewestFirstWithinTheGivenSession) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  const Uuid other = t.add_session();
  auto at = [&](const Uuid& s, const char* time, bool bookmarked) {
    TrafficEvent event = make_event(s);
    event.request.timestamp = *parse_time(time);
    t.save(event);
    if (bookmarked) {
      EXPECT_TRUE(update_event_bookmarked(t.db, event.id, true));
    }
    return event.id;
  };
  const Uuid e1000 = at(session, "2025-01-01T10:00:00Z", true);
  const Uuid e1005 = at(session, "2025-01-01T10:05:00Z", true);
  const Uuid e1001 = at(session, "2025-01-01T10:01:00Z", true);
  at(session, "2025-01-01T10:02:00Z", false);
  const Uuid o1003 = at(other, "2025-01-01T10:03:00Z", true);

  auto ids = [](const StorageResult<std::vector<TrafficEvent>>& events) {
    std::vector<Uuid> out;
    for (const auto& e : *events) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(list_bookmarked_events(t.db, session)), (std::vector<Uuid>{e1005, e1001, e1000}));
  EXPECT_EQ(ids(list_bookmarked_events(t.db, std::nullopt)), (std::vector<Uuid>{e1005, o1003, e1001, e1000}));
  EXPECT_TRUE(list_bookmarked_events(t.db, Uuid::random_v4())->empty());
  // Loaded in full, with their bodies.
  EXPECT_EQ(list_bookmarked_events(t.db, other)->front().response->body, Body::loaded(std::string_view("{\"ok\":true}")));
}

TEST(TrafficBookmarksTest, CollectSkipsTextsThatAreNotIdsAndEventsThatVanished) {
  TrafficDatabase t;
  const TrafficEvent event = make_event(t.add_session());
  t.save(event);
  auto events = collect_bookmarked_events(t.db, {"junk", Uuid::random_v4().to_string(), event.id.to_string()});
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().id, event.id);
}

// Ids are looked up a chunk at a time: lists shorter and longer than a chunk, ids not stored among
// them and an empty list each count only the stored ones.
TEST(StoredTrafficEventsTest, CountsTheIdsThatNameAStoredEvent) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  std::vector<Uuid> stored;
  for (int i = 0; i < 1001; ++i) {
    const TrafficEvent event = make_event(session);
    t.save(event);
    stored.push_back(event.id);
  }
  std::vector<Uuid> mixed = {stored.front(), Uuid::random_v4(), stored.back(), Uuid::random_v4()};
  std::vector<Uuid> over_a_chunk = stored;
  over_a_chunk.insert(over_a_chunk.begin() + 500, Uuid::random_v4());
  const std::vector<std::pair<std::vector<Uuid>, std::uint64_t>> cases = {
      {{}, 0}, {mixed, 2}, {{Uuid::random_v4()}, 0}, {over_a_chunk, 1001}, {stored, 1001}};
  for (const auto& [ids, count] : cases) {
    auto counted = count_stored_traffic_events(t.db, ids);
    ASSERT_TRUE(counted) << counted.error().display();
    EXPECT_EQ(*counted, count) << ids.size() << " ids";
  }
}

}  // namespace
}  // namespace norvanta::storage
