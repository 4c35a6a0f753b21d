#include "engine/session_manager.hpp"

#include "storage/traffic_loader.hpp"
#include "storage/traffic_test_db.hpp"
#include "storage/websocket_storage.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace norvanta::engine {
namespace {

using storage::Body;
using storage::ErrorState;
using storage::Header;
using storage::testing::TrafficDatabase;

TEST(UrlTargetTest, SchemeHostAndPortOfTheRequestUrl) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"https://api.example.com/x", "https", "api.example.com", 443},
      {"http://API.example.com:8080/", "http", "api.example.com", 8080},
      {"ws://chat.test/socket", "ws", "chat.test", 80},
      {"wss://chat.test/", "wss", "chat.test", 443},
      {"ftp://files.test/", "ftp", "files.test", 21},
      {"gopher://h.test/", "gopher", "h.test", 80},
      {"mailto:someone@example.com", "mailto", "", 80},
      {"http://[::1]:9000/", "http", "[::1]", 9000},
      {"not a url", "http", "", 80},
      {"", "http", "", 80},
  };
  for (const auto& c : cases) {
    const UrlTarget target = url_target(c.url);
    EXPECT_EQ(target.scheme, c.scheme) << c.url;
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.port, c.port) << c.url;
  }
}

storage::Cookie sid_cookie() {
  storage::Cookie cookie;
  cookie.name = "sid";
  cookie.value = "1";
  return cookie;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  SessionManagerTest() : sink_(t_.db), session_(t_.add_session()) {}

  Uuid start(const char* url = "https://api.example.com/users?id=1", std::optional<Uuid> session = std::nullopt) {
    const Uuid id = Uuid::random_v4();
    sink_.record_capture_event(
        RequestStarted{id, session.value_or(session_), "GET", url, "proxy:127.0.0.1:8080", start_time_});
    return id;
  }
  void respond(const Uuid& id, std::uint16_t status, std::string body = "hello") {
    sink_.record_capture_event(ResponseStarted{id, status, "Reason", {{"Content-Type", "text/plain"}}});
    sink_.record_capture_event(ResponseBody{id, Body::loaded(std::string_view(body))});
  }
  void complete(const Uuid& id, double total_ms = 42.0) {
    storage::Timing timing;
    timing.total_ms = total_ms;
    sink_.record_capture_event(Completed{id, timing});
  }
  // The read-back helpers flush first: storing happens on the sink's writer thread.
  storage::TrafficEvent stored(const Uuid& id) {
    sink_.flush();
    auto event = storage::load_traffic_event(t_.db, id);
    EXPECT_TRUE(event.has_value()) << event.error().display();
    return event.value_or(storage::TrafficEvent{});
  }
  std::int64_t session_count(std::string_view column) {
    sink_.flush();
    return t_.count("SELECT " + std::string(column) + " FROM sessions WHERE id = '" + session_.to_string() + "'");
  }
  Uuid add_rule() {
    const Uuid id = Uuid::random_v4();
    t_.exec("INSERT INTO rules (id, name, match_scope, condition_group_json, actions_json, created_at, updated_at) "
            "VALUES ('" + id.to_string() + "', 'r', 'REQUEST', '{}', '[]', 'x', 'x')");
    return id;
  }
  std::int64_t hits(const Uuid& rule) {
    sink_.flush();
    return t_.count("SELECT hit_count FROM rules WHERE id = '" + rule.to_string() + "'");
  }

  TrafficDatabase t_;
  SessionManager sink_;
  Uuid session_;
  Timestamp start_time_ = *parse_time("2025-02-02T12:00:00.250Z");
};

TEST_F(SessionManagerTest, AWholeExchangeIsStoredAndCounted) {
  const Uuid id = start();
  sink_.record_capture_event(RequestDetails{id,
                                            {{"Host", "api.example.com"}, {"content-type", "application/json"}},
                                            {sid_cookie()},
                                            {{"id", "1"}}});
  sink_.record_capture_event(RequestBody{id, Body::loaded(storage::Bytes{})});
  storage::TlsInfo tls;
  tls.protocol = "TLSv1_3";
  tls.valid = true;
  sink_.record_capture_event(TlsDetails{id, tls});
  respond(id, 201, "created!");
  complete(id, 12.5);
  EXPECT_EQ(sink_.pending_count(), 0u);

  const storage::TrafficEvent event = stored(id);
  EXPECT_EQ(event.session_id, session_);
  EXPECT_EQ(event.process_source, "proxy:127.0.0.1:8080");
  EXPECT_EQ(event.protocol, storage::Protocol::Http1);
  EXPECT_EQ(event.error_state, ErrorState::None);
  EXPECT_EQ(event.request.scheme, "https");
  EXPECT_EQ(event.request.port, 443);
  EXPECT_EQ(event.request.http_version, "1.1");
  EXPECT_EQ(event.request.timestamp, start_time_);
  EXPECT_EQ(event.request.body, Body::loaded(storage::Bytes{}));
  EXPECT_EQ(event.request.query_params.size(), 1u);
  EXPECT_EQ(event.request.cookies.size(), 1u);
  EXPECT_EQ(event.request.content_type, "application/json");  // from the header
  ASSERT_TRUE(event.response.has_value());
  EXPECT_EQ(event.response->status_code, 201);
  EXPECT_EQ(event.response->content_type, "text/plain");
  EXPECT_EQ(event.response->size_bytes, 8u);
  EXPECT_EQ(event.response->body, Body::loaded(std::string_view("created!")));
  EXPECT_EQ(event.response->timing.total_ms, 12.5);
  EXPECT_EQ(event.response->tls_info, tls);
  EXPECT_EQ(session_count("request_count"), 1);
  EXPECT_EQ(session_count("size_bytes"), 8);
  EXPECT_EQ(session_count("error_count"), 0);
}

TEST_F(SessionManagerTest, OutcomeDecidesTheErrorState) {
  const struct {
    std::optional<std::uint16_t> status;
    bool failed;
    ErrorState expected;
  } cases[] = {
      {399, false, ErrorState::None},
      {400, false, ErrorState::HttpError},
      {503, false, ErrorState::HttpError},
      {200, true, ErrorState::TransportFailure},
      {std::nullopt, true, ErrorState::TransportFailure},
      {std::nullopt, false, ErrorState::None},
  };
  std::int64_t errors = 0;
  for (const auto& c : cases) {
    const Uuid id = start();
    if (c.status) respond(id, *c.status);
    if (c.failed) {
      sink_.record_capture_event(Failed{id, "connection reset"});
    } else {
      complete(id);
    }
    const storage::TrafficEvent event = stored(id);
    EXPECT_EQ(event.error_state, c.expected);
    EXPECT_EQ(event.response.has_value(), c.status.has_value());
    if (c.failed) {
      EXPECT_EQ(event.errors, std::vector<std::string>{"connection reset"});
    }
    if (c.expected != ErrorState::None) ++errors;
  }
  EXPECT_EQ(session_count("request_count"), 6);
  EXPECT_EQ(session_count("error_count"), errors);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM sessions WHERE error_state = 'HAS_ERRORS'"), 1);
}

TEST_F(SessionManagerTest, EventsApplyInOrderToThePendingExchange) {
  // A second start discards the first; a body before the head is dropped; a second head
  // replaces the first; TLS details after the head wait for a head that never comes.
  const Uuid id = start("http://first.test/");
  sink_.record_capture_event(RequestStarted{id, session_, "POST", "http://second.test:8080/", "p", start_time_});
  sink_.record_capture_event(ResponseBody{id, Body::loaded(std::string_view("early"))});
  respond(id, 500, "first body");
  sink_.record_capture_event(ResponseStarted{id, 204, "No Content", {}});
  storage::TlsInfo late;
  late.protocol = "TLSv1_2";
  sink_.record_capture_event(TlsDetails{id, late});
  complete(id);

  const storage::TrafficEvent event = stored(id);
  EXPECT_EQ(event.request.method, "POST");
  EXPECT_EQ(event.request.host, "second.test");
  EXPECT_EQ(event.request.port, 8080);
  EXPECT_EQ(event.response->status_code, 204);
  EXPECT_EQ(event.response->body, Body::empty());
  EXPECT_EQ(event.response->size_bytes, 0u);
  EXPECT_FALSE(event.response->tls_info.has_value());
  EXPECT_FALSE(event.response->content_type.has_value());
  EXPECT_EQ(session_count("request_count"), 1);

  // Events after completion find nothing.
  respond(id, 200);
  complete(id);
  EXPECT_EQ(session_count("request_count"), 1);
}

TEST_F(SessionManagerTest, RulesAreListedAndCountedOncePerExchange) {
  const Uuid a = add_rule();
  const Uuid b = add_rule();
  const Uuid id = start();
  sink_.record_capture_event(RulesApplied{id, {b}, {"Blocked by rule: \"b\""}});
  sink_.record_capture_event(RulesApplied{id, {a, b, a}, {"Delayed 5ms by rule: \"a\"", "Blocked by rule: \"b\""}});
  complete(id);
  const storage::TrafficEvent event = stored(id);
  EXPECT_EQ(event.rules_matched, (std::vector<Uuid>{b, a}));
  EXPECT_EQ(event.rule_effects.size(), 3u);
  // Two reports and repeats within one: one hit each for this exchange.
  EXPECT_EQ(hits(a), 1);
  EXPECT_EQ(hits(b), 1);

  // A report for an exchange no longer pending still counts, once per rule.
  sink_.record_capture_event(RulesApplied{Uuid::random_v4(), {a, a}, {"x"}});
  EXPECT_EQ(hits(a), 2);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM rules WHERE last_matched_at IS NOT NULL"), 2);
}

TEST_F(SessionManagerTest, ExchangeOfAMissingSessionIsReportedAndNotStored) {
  const Uuid missing = Uuid::random_v4();
  const Uuid id = start("https://x.test/", missing);
  respond(id, 200);
  ::testing::internal::CaptureStderr();
  complete(id);
  sink_.flush();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(output, "Norvanta: failed to persist traffic event " + id.to_string() +
                        ": database error: FOREIGN KEY constraint failed\n");
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM traffic_events"), 0);
  EXPECT_EQ(session_count("request_count"), 0);
}

TEST_F(SessionManagerTest, WebSocketConnectionLifecycle) {
  const Uuid handshake = start("ws://chat.test/socket");
  sink_.record_capture_event(WebSocketUpgrade{handshake});
  respond(handshake, 101, "");
  complete(handshake);
  EXPECT_EQ(stored(handshake).protocol, storage::Protocol::WebSocket);

  const Uuid connection_id = Uuid::random_v4();
  const Timestamp opened = *parse_time("2025-02-02T12:00:01Z");
  sink_.record_capture_event(
      WebSocketOpened{connection_id, handshake, "ws://chat.test/socket", "chat.test", 80, "ws", "chat", opened});
  auto send = [&](storage::WsDirection direction, std::size_t size) {
    storage::WsMessage message;
    message.id = Uuid::random_v4();
    message.connection_id = connection_id;
    message.direction = direction;
    message.timestamp = opened;
    message.size_bytes = size;
    message.body = Body::loaded(storage::Bytes(size, 'x'));
    sink_.record_capture_event(WebSocketMessage{connection_id, message});
  };
  send(storage::WsDirection::ClientToServer, 100);
  send(storage::WsDirection::ServerToClient, 7);
  send(storage::WsDirection::ServerToClient, 3);
  sink_.record_capture_event(
      WebSocketClosed{connection_id, 1000, "bye", storage::WsCloseInitiator::Server, opened + std::chrono::seconds(5)});
  sink_.record_capture_event(WebSocketFailed{connection_id, "reset", opened + std::chrono::seconds(6)});

  sink_.flush();
  auto connection = storage::load_ws_connection(t_.db, connection_id);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->status, storage::WsConnectionStatus::Failed);
  EXPECT_EQ(connection->error, "reset");  // the failure's reason stays with the record
  EXPECT_EQ(connection->protocol, "chat");
  EXPECT_EQ(connection->connected_at, opened);
  EXPECT_EQ(connection->disconnected_at, opened + std::chrono::seconds(6));
  EXPECT_EQ(connection->close_info, (storage::WsCloseInfo{1000, "bye", storage::WsCloseInitiator::Server}));
  EXPECT_EQ(connection->message_count, 3u);
  EXPECT_EQ(connection->bytes_sent, 100u);
  EXPECT_EQ(connection->bytes_received, 10u);
}

TEST_F(SessionManagerTest, WebSocketRowsWithoutParentsAreReported) {
  const Uuid connection_id = Uuid::random_v4();
  ::testing::internal::CaptureStderr();
  sink_.record_capture_event(WebSocketOpened{connection_id, Uuid::random_v4(), "ws://h/", "h", 80, "ws",
                                             std::nullopt, now_utc()});
  storage::WsMessage message;
  message.id = Uuid::random_v4();
  message.connection_id = connection_id;
  sink_.record_capture_event(WebSocketMessage{connection_id, message});
  sink_.record_capture_event(WebSocketClosed{connection_id, std::nullopt, std::nullopt,
                                             storage::WsCloseInitiator::Client, now_utc()});
  sink_.flush();
  const std::string output = ::testing::internal::GetCapturedStderr();
  const std::string c = connection_id.to_string();
  EXPECT_EQ(output, "Norvanta: failed to persist WebSocket connection " + c +
                        ": database error: FOREIGN KEY constraint failed\n"
                        "Norvanta: failed to persist WebSocket message on connection " + c +
                        ": database error: FOREIGN KEY constraint failed\n");
}

TEST_F(SessionManagerTest, ConcurrentExchangesOfOneSessionLoseNoIncrementNorRuleHit) {
  constexpr int kThreads = 16;
  constexpr int kExchangesPerThread = 100;
  const Uuid rule = add_rule();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kExchangesPerThread; ++i) {
          const Uuid id = start();
          sink_.record_capture_event(RulesApplied{id, {rule}, {"Delayed 1ms by rule: \"r\""}});
          respond(id, (i % 4 == 0) ? 500 : 200, std::string(static_cast<std::size_t>(t + 1), 'x'));
          complete(id);
        }
      });
    }
  }
  std::int64_t expected_size = 0;
  for (int t = 0; t < kThreads; ++t) expected_size += (t + 1) * kExchangesPerThread;
  constexpr int kExchanges = kThreads * kExchangesPerThread;
  EXPECT_EQ(session_count("request_count"), kExchanges);
  EXPECT_EQ(session_count("size_bytes"), expected_size);
  EXPECT_EQ(session_count("error_count"), kExchanges / 4);
  EXPECT_EQ(hits(rule), kExchanges);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM traffic_events"), kExchanges);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM responses"), kExchanges);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM headers WHERE owner_type = 'RESPONSE'"), kExchanges);
}

TEST_F(SessionManagerTest, DestroyingTheSinkStoresEverythingHandedOver) {
  constexpr int kExchanges = 500;
  {
    SessionManager sink(t_.db);
    for (int i = 0; i < kExchanges; ++i) {
      const Uuid id = Uuid::random_v4();
      sink.record_capture_event(RequestStarted{id, session_, "GET", "http://h.test/", "p", start_time_});
      sink.record_capture_event(Completed{id, {}});
    }
  }
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM traffic_events"), kExchanges);
  EXPECT_EQ(session_count("request_count"), kExchanges);
}

}  // namespace
}  // namespace norvanta::engine
