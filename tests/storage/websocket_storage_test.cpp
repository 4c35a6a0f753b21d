#include "storage/websocket_storage.hpp"

#include "storage/traffic_columns.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

class WebSocketStorageTest : public ::testing::Test {
 protected:
  WebSocketStorageTest() : session_(t_.add_session()) {}

  WsConnection add_connection(const Uuid& session, const char* handshake_at = "2025-01-01T10:00:00Z") {
    TrafficEvent handshake = make_event(session, "ws://chat.test/socket", 101);
    t_.save(handshake);
    WsConnection connection;
    connection.id = Uuid::random_v4();
    connection.traffic_event_id = handshake.id;
    connection.url = "ws://chat.test/socket";
    connection.host = "chat.test";
    connection.port = 80;
    connection.scheme = "ws";
    connection.handshake_at = *parse_time(handshake_at);
    connection.connected_at = connection.handshake_at;
    connection.status = WsConnectionStatus::Open;
    EXPECT_TRUE(insert_ws_connection(t_.db, connection).has_value());
    return connection;
  }

  WsMessage message(const WsConnection& connection, Body body, const char* at = "2025-01-01T10:00:01Z") {
    WsMessage m;
    m.id = Uuid::random_v4();
    m.connection_id = connection.id;
    m.direction = WsDirection::ServerToClient;
    m.timestamp = *parse_time(at);
    m.frame_type = WsFrameType::Binary;
    m.size_bytes = body.size_bytes();
    m.body = std::move(body);
    return m;
  }

  TrafficDatabase t_;
  Uuid session_;
};

TEST_F(WebSocketStorageTest, ConnectionRoundTripsAndUpdates) {
  WsConnection connection = add_connection(session_);
  EXPECT_EQ(load_ws_connection(t_.db, connection.id), connection);

  connection.status = WsConnectionStatus::Closed;
  connection.disconnected_at = *parse_time("2025-01-01T10:05:00.001500Z");
  connection.close_info = WsCloseInfo{1000, std::nullopt, WsCloseInitiator::Client};
  connection.message_count = 3;
  connection.bytes_sent = 10;
  connection.bytes_received = 20;
  connection.protocol = "chat";
  ASSERT_TRUE(update_ws_connection(t_.db, connection));
  EXPECT_EQ(load_ws_connection(t_.db, connection.id), connection);

  EXPECT_EQ(load_ws_connection(t_.db, Uuid::random_v4()).error(), StorageError::not_found());
  WsConnection unknown = connection;
  unknown.id = Uuid::random_v4();
  EXPECT_TRUE(update_ws_connection(t_.db, unknown).has_value());
}

TEST_F(WebSocketStorageTest, InsertsNeedTheirParentsAndFreshIds) {
  const WsConnection connection = add_connection(session_);
  EXPECT_FALSE(insert_ws_connection(t_.db, connection).has_value());
  WsConnection orphan = connection;
  orphan.id = Uuid::random_v4();
  orphan.traffic_event_id = Uuid::random_v4();
  EXPECT_FALSE(insert_ws_connection(t_.db, orphan).has_value());
  WsMessage stray = message(connection, Body::empty());
  stray.connection_id = Uuid::random_v4();
  EXPECT_FALSE(insert_ws_message(t_.db, stray).has_value());
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM websocket_messages"), 0);
}

TEST_F(WebSocketStorageTest, MessageBodiesAreReturnedUpTo64KiB) {
  const WsConnection connection = add_connection(session_);
  const struct {
    Body stored;
    Body listed;
    Body loaded;
  } cases[] = {
      {Body::loaded(Bytes(65536, 7)), Body::deferred(65536), Body::loaded(Bytes(65536, 7))},
      {Body::loaded(Bytes(65537, 7)), Body::deferred(65537), Body::deferred(65537)},
      {Body::empty(), Body::empty(), Body::empty()},
      {Body::unavailable("too big"), Body::unavailable("too big"), Body::unavailable("too big")},
  };
  int second = 10;
  for (const auto& c : cases) {
    const std::string at = "2025-01-01T10:00:" + std::to_string(second++) + "Z";
    const WsMessage m = message(connection, c.stored, at.c_str());
    ASSERT_TRUE(insert_ws_message(t_.db, m));
    EXPECT_EQ(load_ws_message_body_row(t_.db, m.id), c.loaded);
    auto listed = list_ws_message_rows(t_.db, connection.id, 100, 0);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->back().body, c.listed);
    EXPECT_EQ(listed->back().size_bytes, c.listed.size_bytes());
  }
  t_.exec("UPDATE websocket_messages SET body_unavailable_reason = NULL WHERE body_kind = 'UNAVAILABLE'");
  EXPECT_EQ(list_ws_message_rows(t_.db, connection.id, 100, 0)->back().body, Body::unavailable("Unknown"));
  EXPECT_EQ(load_ws_message_body_row(t_.db, Uuid::random_v4()).error(), StorageError::not_found());
}

// A message whose body is not the message as sent (compressed bytes that could not be inflated)
// keeps the reason beside its body; other messages have none.
TEST_F(WebSocketStorageTest, AMessageKeepsWhyItsBodyIsNotTheMessageAsSent) {
  const WsConnection connection = add_connection(session_);
  WsMessage kept = message(connection, Body::loaded(std::string_view("\xca\x48")), "2025-01-01T10:00:01Z");
  kept.error = "The message could not be inflated (invalid deflate data: invalid block type); it is recorded "
               "compressed, as sent.";
  const WsMessage plain = message(connection, Body::loaded(std::string_view("hi")), "2025-01-01T10:00:02Z");
  ASSERT_TRUE(insert_ws_message(t_.db, kept));
  ASSERT_TRUE(insert_ws_message(t_.db, plain));
  auto listed = list_ws_message_rows(t_.db, connection.id, 100, 0);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].error, kept.error);
  EXPECT_EQ((*listed)[1].error, std::nullopt);
  EXPECT_EQ(load_ws_message_body_row(t_.db, kept.id), kept.body);
}

TEST_F(WebSocketStorageTest, ListsClampTheirLimitsAndFilterBySession) {
  const WsConnection first = add_connection(session_, "2025-01-01T10:00:00Z");
  const WsConnection second = add_connection(session_, "2025-01-01T11:00:00Z");
  const WsConnection elsewhere = add_connection(t_.add_session(), "2025-01-01T12:00:00Z");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_ws_message(t_.db, message(first, Body::empty())));

  auto ids = [](const StorageResult<std::vector<WsConnection>>& list) {
    std::vector<Uuid> out;
    for (const auto& c : *list) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(list_ws_connection_rows(t_.db, session_, 10)), (std::vector<Uuid>{second.id, first.id}));
  EXPECT_EQ(ids(list_ws_connection_rows(t_.db, std::nullopt, 10)),
            (std::vector<Uuid>{elsewhere.id, second.id, first.id}));
  EXPECT_EQ(list_ws_connection_rows(t_.db, std::nullopt, 0)->size(), 1u);
  EXPECT_TRUE(list_ws_connection_rows(t_.db, Uuid::random_v4(), 10)->empty());
  EXPECT_EQ(list_ws_message_rows(t_.db, first.id, 0, 0)->size(), 1u);
  EXPECT_EQ(list_ws_message_rows(t_.db, first.id, 10, 2)->size(), 1u);
  EXPECT_TRUE(list_ws_message_rows(t_.db, first.id, 10, 3)->empty());
  EXPECT_TRUE(list_ws_message_rows(t_.db, Uuid::random_v4(), 10, 0)->empty());

  const struct {
    std::uint32_t limit, bounded;
  } limits[] = {{0, 1}, {1, 1}, {4999, 4999}, {5000, 5000}, {100000, 5000}};
  for (const auto& l : limits) EXPECT_EQ(clamp_list_limit(l.limit), l.bounded);
}

TEST_F(WebSocketStorageTest, StoredValuesReadTolerantly) {
  const WsConnection connection = add_connection(session_);
  t_.exec("UPDATE websocket_connections SET status = 'open', bytes_sent = -5, port = 65536, close_code = 65537, "
          "close_initiator = 'client', close_reason = NULL");
  auto loaded = load_ws_connection(t_.db, connection.id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->status, WsConnectionStatus::Connecting);
  EXPECT_EQ(loaded->bytes_sent, 0u);
  EXPECT_EQ(loaded->port, 0);
  EXPECT_EQ(loaded->close_info, (WsCloseInfo{1, std::nullopt, WsCloseInitiator::Unknown}));

  t_.exec("UPDATE websocket_connections SET close_initiator = NULL");
  EXPECT_FALSE(load_ws_connection(t_.db, connection.id)->close_info.has_value());
}

TEST_F(WebSocketStorageTest, DeletingTheHandshakeEventRemovesConnectionAndMessages) {
  const WsConnection connection = add_connection(session_);
  ASSERT_TRUE(insert_ws_message(t_.db, message(connection, Body::loaded(Bytes{1}))));
  t_.exec("DELETE FROM traffic_events WHERE id = '" + connection.traffic_event_id.to_string() + "'");
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM websocket_connections"), 0);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM websocket_messages"), 0);
}

TEST(WebSocketJsonTest, ConnectionWritesEveryMember) {
  WsConnection connection;
  connection.id = Uuid::nil();
  connection.traffic_event_id = Uuid::nil();
  connection.url = "ws://h/";
  connection.host = "h";
  connection.port = 80;
  connection.scheme = "ws";
  connection.handshake_at = *parse_time("2025-01-01T10:00:00.0015Z");
  connection.status = WsConnectionStatus::Closed;
  connection.close_info = WsCloseInfo{};
  EXPECT_EQ(to_json_text(ws_connection_json<OrderedJson>(connection)),
            R"({"id":"00000000-0000-0000-0000-000000000000","traffic_event_id":"00000000-0000-0000-0000-000000000000",)"
            R"("url":"ws://h/","host":"h","port":80,"scheme":"ws","protocol":null,)"
            R"("handshake_at":"2025-01-01T10:00:00.001500Z","connected_at":null,"disconnected_at":null,)"
            R"("status":"CLOSED","close_info":{"code":null,"reason":null,"initiator":"UNKNOWN"},)"
            R"("message_count":0,"bytes_sent":0,"bytes_received":0,"error":null})");
}

TEST(WebSocketJsonTest, MessageWritesEveryMember) {
  WsMessage message;
  message.id = Uuid::nil();
  message.connection_id = Uuid::nil();
  message.timestamp = *parse_time("2025-01-01T10:00:00Z");
  message.size_bytes = 2;
  message.body = Body::loaded(std::string_view("hi"));
  const std::string head = R"({"id":"00000000-0000-0000-0000-000000000000","connection_id":)"
                           R"("00000000-0000-0000-0000-000000000000","direction":"CLIENT_TO_SERVER",)"
                           R"("timestamp":"2025-01-01T10:00:00Z","frame_type":"TEXT","size_bytes":2,"body":)";
  for (const std::optional<std::string>& error : {std::optional<std::string>(), std::optional<std::string>("why")}) {
    message.error = error;
    std::string out;
    JsonWriter writer(out, KeyOrder::Declared);
    write_ws_message(writer, message);
    ASSERT_TRUE(out.starts_with(head)) << out;
    EXPECT_TRUE(out.ends_with(error ? R"(,"error":"why"})" : R"(,"error":null})")) << out;
  }
}

}  // namespace
}  // namespace norvanta::storage
