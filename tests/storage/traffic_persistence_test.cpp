#include "storage/traffic_persistence.hpp"

#include "storage/traffic_loader.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

TrafficEvent full_event(const Uuid& session_id) {
  TrafficEvent event = make_event(session_id, "https://api.example.com/search?q=a%20b&q=c");
  event.process_source = "proxy:127.0.0.1:8080";
  event.errors = {"first", "second"};
  event.rules_matched = {Uuid::random_v4(), Uuid::random_v4()};
  event.rule_effects = {"Blocked by rule: \"x\"", "Blocked by rule: \"x\""};
  event.protocol = Protocol::WebSocket;
  event.error_state = ErrorState::HttpError;
  event.notes = "";
  Request& request = event.request;
  request.timestamp = *parse_time("2025-03-01T08:30:00.123456789Z");
  request.headers = {{"Accept", "*/*"}, {"X-Dup", "1"}, {"X-Dup", ""}};
  request.cookies = {{"sid", "abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  request.query_params = {{"q", "a b"}, {"q", "c"}};
  request.body = Body::loaded(Bytes{0, 255, 10});
  request.content_type = "application/octet-stream";
  request.connection_info = ConnectionInfo{"10.0.0.1:443", std::nullopt, false};
  Response& response = *event.response;
  response.status_code = 404;
  response.status_text = "";
  response.headers = {{"Content-Type", "text/plain"}};
  response.cookies = {{"a", "b", "example.com", "/", true, false, "Lax", parse_time("2030-01-01T00:00:00Z")}};
  response.body = Body::unavailable("Body exceeded the 10 MiB capture limit");
  response.size_bytes = 0;
  response.content_type = "text/plain";
  response.timing = Timing{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 21.25};
  TlsInfo tls;
  tls.protocol = "TLSv1_3";
  tls.cipher_suite = "TLS13_AES_128_GCM_SHA256";
  tls.certificate_subject = "CN=api.example.com";
  tls.certificate_issuer = "CN=Example CA";
  tls.certificate_not_before = parse_time("2025-01-01T00:00:00Z");
  tls.certificate_not_after = parse_time("2026-01-01T00:00:00.5Z");
  tls.certificate_fingerprint_sha256 = "AA:BB";
  tls.valid = true;
  tls.client_facing_subject = "CN=api.example.com";
  tls.client_facing_fingerprint_sha256 = "CC:DD";
  response.tls_info = tls;
  return event;
}

TEST(TrafficPersistenceTest, SavedEventLoadsBackWhole) {
  TrafficDatabase t;
  const TrafficEvent event = full_event(t.add_session());
  t.save(event);
  auto loaded = load_traffic_event(t.db, event.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, event);
}

TEST(TrafficPersistenceTest, EveryHeaderComesBackInItsOrderWhateverTheirNumber) {
  // Headers are written several rows to a statement; counts around those sizes must neither drop,
  // repeat nor reorder one.
  for (const std::size_t count : {0u, 1u, 2u, 7u, 16u, 17u, 31u, 45u}) {
    SCOPED_TRACE(count);
    TrafficDatabase t;
    TrafficEvent event = make_event(t.add_session());
    for (std::size_t i = 0; i < count; ++i) {
      event.request.headers.push_back({"X-Request-" + std::to_string(i % 3), std::to_string(i)});
      event.response->headers.push_back({"X-Response", std::string(i, 'v')});
    }
    for (const bool new_event : {true, false}) {
      SCOPED_TRACE(new_event ? "inserted new" : "saved again");
      if (new_event) {
        auto connection = t.db.lock();
        ASSERT_TRUE(connection->in_write_transaction([&]() -> StorageResult<void> {
          if (auto inserted = insert_new_traffic_event(*connection, event); !inserted) {
            return std::unexpected(inserted.error());
          }
          return {};
        }));
      } else {
        t.save(event);
      }
      auto loaded = load_traffic_event(t.db, event.id);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_EQ(loaded->request.headers, event.request.headers);
      EXPECT_EQ(loaded->response->headers, event.response->headers);
      EXPECT_EQ(t.count("SELECT COUNT(*) FROM headers"), static_cast<std::int64_t>(2 * count));
    }
  }
}

TEST(TrafficPersistenceTest, SecondSaveReplacesAllButSessionCreationBookmarkAndTags) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  TrafficEvent first = full_event(session);
  t.save(first);
  ASSERT_TRUE(update_event_bookmarked(t.db, first.id, true));
  ASSERT_TRUE(replace_event_tags(t.db, first.id, {{"keep", "red"}}));

  TrafficEvent second = make_event(t.add_session(), "http://other.test/");
  second.id = first.id;
  second.response.reset();
  second.request.timestamp = first.request.timestamp + std::chrono::hours(1);
  t.save(second);

  auto loaded = load_traffic_event(t.db, first.id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->session_id, session);
  EXPECT_TRUE(loaded->bookmarked);
  EXPECT_EQ(loaded->tags, (std::vector<Tag>{{"keep", "red"}}));
  EXPECT_EQ(loaded->request, second.request);
  EXPECT_FALSE(loaded->response.has_value());
  EXPECT_TRUE(loaded->errors.empty());
  EXPECT_TRUE(loaded->rules_matched.empty());
  EXPECT_EQ(loaded->protocol, Protocol::Http1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events WHERE created_at = '" +
                    format_time_column(first.request.timestamp) + "'"), 1);
  // The response row went; the response's header and cookie rows of the first save stay.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM responses"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM headers WHERE owner_type = 'RESPONSE'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM cookies WHERE owner_type = 'RESPONSE'"), 1);
}

TEST(TrafficPersistenceTest, EventOfUnknownSessionIsRefusedAndNothingStored) {
  TrafficDatabase t;
  auto saved = save_traffic_event(t.db, full_event(Uuid::random_v4()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "database error: FOREIGN KEY constraint failed");
  for (const char* table : {"traffic_events", "requests", "responses", "headers", "cookies", "query_parameters",
                            "traffic_event_errors"}) {
    EXPECT_EQ(t.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST(TrafficPersistenceTest, BodyColumnsKeepEmptyBlobsAndSizes) {
  const struct {
    Body body;
    const char* kind;
    const char* bytes_type;
    std::int64_t size;
    const char* reason_type;
  } cases[] = {
      {Body::empty(), "EMPTY", "null", 0, "null"},
      {Body::loaded(Bytes{}), "LOADED", "blob", 0, "null"},
      {Body{LoadedBody{{1, 2}, 99}}, "LOADED", "blob", 99, "null"},
      {Body::deferred(120), "DEFERRED", "null", 120, "null"},
      {Body::unavailable("too big"), "UNAVAILABLE", "null", 0, "text"},
  };
  TrafficDatabase t;
  const Uuid session = t.add_session();
  for (const auto& c : cases) {
    TrafficEvent event = make_event(session);
    event.request.body = c.body;
    t.save(event);
    const std::string where = " FROM requests WHERE traffic_event_id = '" + event.id.to_string() + "' AND ";
    EXPECT_EQ(t.count("SELECT COUNT(*)" + where + "body_kind = '" + c.kind + "' AND typeof(body_bytes) = '" +
                      c.bytes_type + "' AND body_size = " + std::to_string(c.size) +
                      " AND typeof(body_unavailable_reason) = '" + c.reason_type + "'"),
              1)
        << c.kind;
    auto body = load_request_body(t.db, event.id);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.body) << c.kind;
  }
}

TEST(TrafficPersistenceTest, RuleColumnsHoldJsonArrays) {
  TrafficDatabase t;
  TrafficEvent event = make_event(t.add_session());
  t.save(event);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events WHERE rules_matched_json = '[]' AND rule_effects_json = '[]'"),
            1);
}

TEST(TrafficPersistenceTest, TagsAreSharedByNameAndReplacedWhole) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  const TrafficEvent a = make_event(session);
  const TrafficEvent b = make_event(session);
  t.save(a);
  t.save(b);

  ASSERT_TRUE(replace_event_tags(t.db, a.id, {{"login", "red"}, {"slow", std::nullopt}, {"login", "blue"}}));
  ASSERT_TRUE(replace_event_tags(t.db, b.id, {{"slow", "green"}}));
  EXPECT_EQ(load_traffic_event(t.db, a.id)->tags.size(), 2u);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM tags WHERE name = 'login' AND color = 'blue'"), 1);
  // The colour given last wins for every event that uses the tag.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM tags WHERE name = 'slow' AND color = 'green'"), 1);

  ASSERT_TRUE(replace_event_tags(t.db, b.id, {{"slow", std::nullopt}}));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM tags WHERE name = 'slow' AND color IS NULL"), 1);

  ASSERT_TRUE(replace_event_tags(t.db, a.id, {}));
  EXPECT_TRUE(load_traffic_event(t.db, a.id)->tags.empty());
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM tags"), 2);  // tag rows outlive their links
}

TEST(TrafficPersistenceTest, TagsOfUnknownEventRollBack) {
  TrafficDatabase t;
  const Uuid unknown = Uuid::random_v4();
  EXPECT_TRUE(replace_event_tags(t.db, unknown, {}).has_value());
  auto replaced = replace_event_tags(t.db, unknown, {{"new", "red"}});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().display(), "database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM tags"), 0);
}

TEST(TrafficPersistenceTest, NotesAndBookmarkEditsNeedAStoredEvent) {
  TrafficDatabase t;
  const TrafficEvent event = make_event(t.add_session());
  t.save(event);

  ASSERT_TRUE(update_event_notes(t.db, event.id, "check this"));
  EXPECT_EQ(load_traffic_event(t.db, event.id)->notes, "check this");
  ASSERT_TRUE(update_event_notes(t.db, event.id, ""));
  EXPECT_EQ(load_traffic_event(t.db, event.id)->notes, "");
  ASSERT_TRUE(update_event_notes(t.db, event.id, std::nullopt));
  EXPECT_EQ(load_traffic_event(t.db, event.id)->notes, std::nullopt);
  ASSERT_TRUE(update_event_bookmarked(t.db, event.id, true));
  EXPECT_TRUE(load_traffic_event(t.db, event.id)->bookmarked);

  const Uuid unknown = Uuid::random_v4();
  EXPECT_EQ(update_event_notes(t.db, unknown, "x").error(), StorageError::not_found());
  EXPECT_EQ(update_event_bookmarked(t.db, unknown, true).error(), StorageError::not_found());
}

TEST(TrafficPersistenceTest, SavingAndCountingRaisesCountersAndKeepsTheName) {
  TrafficDatabase t;
  const Uuid session = t.add_session("My capture");
  const Timestamp when = *parse_time("2025-05-05T10:00:00Z");
  const SessionExchange exchanges[] = {{100, false, when}, {5, true, when}, {0, false, when}};
  for (const auto& exchange : exchanges) {
    ASSERT_TRUE(save_and_count_traffic_event(t.db, make_event(session), exchange));
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE name = 'My capture' AND request_count = 3 AND "
                    "size_bytes = 105 AND error_count = 1 AND error_state = 'HAS_ERRORS' AND "
                    "updated = '2025-05-05T10:00:00+00:00'"),
            1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 3);

  auto refused = save_and_count_traffic_event(t.db, make_event(Uuid::random_v4()), {1, false, when});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 3);
  EXPECT_EQ(session_exists(t.db, session), true);
  EXPECT_EQ(session_exists(t.db, Uuid::random_v4()), false);
}

TEST(TrafficPersistenceTest, InsertingANewEventStoresWhatASaveStoresAndRefusesATakenId) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  const TrafficEvent event = full_event(session);
  const Timestamp when = *parse_time("2025-05-05T10:00:00Z");
  auto insert = [&](const TrafficEvent& e) {
    auto connection = t.db.lock();
    return connection->in_write_transaction([&] { return insert_and_count_new_traffic_event(*connection, e, {7, true, when}); });
  };
  ASSERT_TRUE(insert(event));
  auto loaded = load_traffic_event(t.db, event.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, event);

  // A taken id is never replaced: the second event is refused whole and not counted.
  TrafficEvent again = make_event(session, "http://other.test/");
  again.id = event.id;
  auto refused = insert(again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "database error: UNIQUE constraint failed: traffic_events.id");
  loaded = load_traffic_event(t.db, event.id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, event);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE request_count = 1 AND size_bytes = 7 AND error_count = 1"),
            1);
}

}  // namespace
}  // namespace norvanta::storage
