#include "command_fixture.hpp"
#include "grpc/planted_grpc.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/websocket_storage.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

namespace norvanta::commands {
namespace {

using grpc::testing::PlantedCall;
using grpc::testing::PlantedMessage;
using grpc::testing::with;

const std::string kNotFound = "That request or session could not be found.";

// The WebSocket and gRPC commands on the bridge's road over a real database, with
// records written as the capture sink writes them and gRPC rows planted with SQL.
class WebSocketGrpcCommandsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CommandFixture::SetUp());
    auto session = storage::insert_session(state_->db, "capture");
    ASSERT_TRUE(session);
    session_ = session->id;
  }

  storage::TrafficEvent handshake_event() {
    storage::TrafficEvent event;
    event.id = Uuid::random_v4();
    event.session_id = session_;
    event.protocol = storage::Protocol::WebSocket;
    event.request.method = "GET";
    event.request.url = "ws://chat.test/socket";
    event.request.scheme = "ws";
    event.request.host = "chat.test";
    event.request.port = 80;
    event.request.timestamp = now_utc();
    EXPECT_TRUE(storage::save_traffic_event(state_->db, event));
    return event;
  }

  storage::WsConnection ws_connection(const char* handshake_at) {
    storage::WsConnection c;
    c.id = Uuid::random_v4();
    c.traffic_event_id = handshake_event().id;
    c.url = "ws://chat.test/socket";
    c.host = "chat.test";
    c.port = 80;
    c.scheme = "ws";
    c.handshake_at = *parse_time(handshake_at);
    c.status = storage::WsConnectionStatus::Open;
    EXPECT_TRUE(storage::insert_ws_connection(state_->db, c));
    return c;
  }

  storage::WsMessage ws_message(const storage::WsConnection& c, std::size_t size, int second) {
    storage::WsMessage m;
    m.id = Uuid::random_v4();
    m.connection_id = c.id;
    m.timestamp = *parse_time("2025-01-01T10:00:00Z") + std::chrono::seconds(second);
    m.body = storage::Body::loaded(storage::Bytes(size, 'a'));
    m.size_bytes = size;
    EXPECT_TRUE(storage::insert_ws_message(state_->db, m));
    return m;
  }

  std::string grpc_call(PlantedCall call) {
    call.id = Uuid::random_v4().to_string();
    grpc::testing::plant_call(state_->db, call);
    return call.id;
  }

  Uuid session_;
};

TEST_F(WebSocketGrpcCommandsTest, IdentifierAndArgumentRefusals) {
  struct Case {
    const char* command;
    Json args;
    std::string detail;
  };
  const std::string some = Uuid::random_v4().to_string();
  const Case cases[] = {
      {"list_ws_connections", {{"sessionId", ""}, {"limit", 10}}, "invalid UUID: "},
      {"list_ws_connections", {{"limit", 10}, {"trafficEventId", "h"}}, "invalid UUID: h"},
      {"get_ws_connection", {{"id", "nope"}}, "invalid UUID: nope"},
      {"list_ws_messages", {{"connectionId", "x"}, {"limit", 1}, {"offset", 0}}, "invalid UUID: x"},
      {"load_ws_message_body", {{"messageId", "1"}}, "invalid UUID: 1"},
      {"get_ws_connection_metrics", {{"connectionId", "m"}}, "invalid UUID: m"},
      {"get_websocket_performance_summary", {{"sessionId", "s"}}, "invalid UUID: s"},
      {"list_grpc_sessions", {{"sessionId", ""}, {"limit", 10}}, "invalid UUID: "},
      {"get_grpc_session", {{"id", "g"}}, "invalid UUID: g"},
      {"list_grpc_messages", {{"grpcSessionId", "g"}, {"limit", 1}, {"offset", 0}}, "invalid UUID: g"},
      {"load_grpc_message_body", {{"messageId", "b"}}, "invalid UUID: b"},
      {"delete_grpc_descriptor", {{"id", "d"}}, "invalid UUID: d"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.command, c.args), (CommandError{kNotFound, c.detail})) << c.command;

  struct Refusal {
    const char* command;
    Json args;
    const char* text;
  };
  const Refusal refusals[] = {
      {"list_ws_connections", {{"sessionId", nullptr}}, "missing field `limit`"},
      {"list_grpc_messages", {{"grpcSessionId", some}, {"limit", 1}}, "missing field `offset`"},
      {"search_grpc_sessions", {{"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {"add_grpc_descriptor", {{"name", "n"}, {"kind", "PROTO_FILE"}, {"rawBytes", {1, 256}}},
       "invalid value: integer `256`, expected u8"},
      {"add_grpc_descriptor", {{"name", "n"}, {"kind", "PROTO_FILE"}, {"rawBytes", "AQI="}},
       "invalid type: string \"AQI=\", expected a sequence"},
  };
  for (const auto& r : refusals) EXPECT_EQ(refusal(r.command, r.args), r.text) << r.command;
  EXPECT_TRUE(ok("list_grpc_descriptors").empty());
}

TEST_F(WebSocketGrpcCommandsTest, StoreFailuresAnswerTheCommandsSentences) {
  const std::string some = Uuid::random_v4().to_string();
  struct Case {
    const char* command;
    Json args;
    CommandError error;
  };
  const Case not_found[] = {
      {"get_ws_connection", {{"id", some}}, {"Unable to load that WebSocket connection.", "not found"}},
      {"get_ws_connection_metrics", {{"connectionId", some}}, {"Unable to load connection metrics.", "not found"}},
      {"load_ws_message_body", {{"messageId", some}}, {"Unable to load that message body.", "not found"}},
      {"get_grpc_session", {{"id", some}}, {"Unable to load that gRPC session.", "not found"}},
      {"load_grpc_message_body", {{"messageId", some}}, {"Unable to load that message body.", "not found"}},
      {"search_grpc_sessions", {{"status", "NotFound"}, {"limit", 5}},
       {"That status code isn't recognized.", "unknown gRPC status name: NotFound"}},
      {"search_grpc_sessions", {{"service", "nothing"}, {"status", ""}, {"limit", 5}},
       {"That status code isn't recognized.", "unknown gRPC status name: "}},
      {"search_grpc_sessions", {{"status", " OK"}, {"limit", 5}},
       {"That status code isn't recognized.", "unknown gRPC status name:  OK"}},
      {"add_grpc_descriptor", {{"name", "n"}, {"kind", "proto_file"}, {"rawBytes", Json::array()}},
       {"Unable to add that descriptor.", "invalid descriptor: unknown descriptor kind: proto_file"}},
  };
  for (const auto& c : not_found) EXPECT_EQ(failure(c.command, c.args), c.error) << c.command;
  EXPECT_TRUE(ok("list_grpc_descriptors").empty());

  // A database that fails: every list names its own action and the library's text.
  {
    auto connection = state_->db.lock();
    ASSERT_TRUE(connection->execute("DROP TABLE grpc_metadata; DROP TABLE grpc_messages; DROP TABLE grpc_sessions; "
                                    "DROP TABLE grpc_descriptor_sources; DROP TABLE websocket_messages"));
  }
  const Case broken[] = {
      {"list_grpc_sessions", {{"limit", 5}}, {"Unable to load gRPC sessions.", "database error: no such table: grpc_sessions"}},
      {"search_grpc_sessions", {{"limit", 5}}, {"Unable to search gRPC sessions.", "database error: no such table: grpc_sessions"}},
      {"list_grpc_messages", {{"grpcSessionId", some}, {"limit", 5}, {"offset", 0}},
       {"Unable to load gRPC messages.", "database error: no such table: grpc_messages"}},
      {"list_ws_messages", {{"connectionId", some}, {"limit", 5}, {"offset", 0}},
       {"Unable to load WebSocket messages.", "database error: no such table: websocket_messages"}},
      {"get_websocket_performance_summary", Json::object(),
       {"Unable to load WebSocket performance summary.", "database error: no such table: websocket_messages"}},
      {"list_grpc_descriptors", Json::object(),
       {"Unable to load descriptors.", "storage error: database error: no such table: grpc_descriptor_sources"}},
      {"add_grpc_descriptor", {{"name", "n"}, {"kind", "PROTO_FILE"}, {"rawBytes", {1}}},
       {"Unable to save that descriptor.", "storage error: database error: no such table: grpc_descriptor_sources"}},
      {"delete_grpc_descriptor", {{"id", some}},
       {"Unable to delete that descriptor.", "storage error: database error: no such table: grpc_descriptor_sources"}},
  };
  for (const auto& c : broken) EXPECT_EQ(failure(c.command, c.args), c.error) << c.command;
}

TEST_F(WebSocketGrpcCommandsTest, WebSocketConnectionsMessagesBodiesAndFigures) {
  const storage::WsConnection older = ws_connection("2025-01-01T10:00:00Z");
  const storage::WsConnection newer = ws_connection("2025-01-01T11:00:00Z");
  const storage::WsMessage at_limit = ws_message(older, 65536, 1);
  const storage::WsMessage above = ws_message(older, 65537, 2);
  ws_message(older, 4, 3);

  const Json listed = ok("list_ws_connections", {{"sessionId", session_.to_string()}, {"limit", 10}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], newer.id.to_string());
  EXPECT_EQ(ok("list_ws_connections", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("list_ws_connections", Json::array({session_.to_string(), 10})), listed);  // the positional form
  EXPECT_TRUE(ok("list_ws_connections", {{"sessionId", Uuid::random_v4().to_string()}, {"limit", 10}}).empty());
  EXPECT_EQ(ok("get_ws_connection", {{"id", older.id.to_string()}})["url"], "ws://chat.test/socket");

  const Json page = ok("list_ws_messages", {{"connectionId", older.id.to_string()}, {"limit", 2}, {"offset", 1}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["id"], above.id.to_string());
  EXPECT_EQ(page[0]["body"], Json({{"kind", "DEFERRED"}, {"size_bytes", 65537}}));
  EXPECT_TRUE(ok("list_ws_messages", {{"connectionId", older.id.to_string()}, {"limit", 9}, {"offset", 3}}).empty());

  const Json loaded = ok("load_ws_message_body", {{"messageId", at_limit.id.to_string()}});
  EXPECT_EQ(loaded["kind"], "LOADED");
  EXPECT_EQ(loaded["bytes"].size(), 65536u);
  EXPECT_EQ(ok("load_ws_message_body", {{"messageId", above.id.to_string()}}),
            Json({{"kind", "DEFERRED"}, {"size_bytes", 65537}}));

  const Json metrics = ok("get_ws_connection_metrics", {{"connectionId", older.id.to_string()}});
  EXPECT_EQ(metrics["largest_message_bytes"], 65537);
  EXPECT_EQ(metrics["client_message_count"], 3);
  EXPECT_TRUE(metrics["duration_ms"].is_null());
  const Json summary = ok("get_websocket_performance_summary", {{"sessionId", session_.to_string()}});
  EXPECT_EQ(summary, Json({{"connection_count", 2}, {"message_count", 3}, {"total_bytes_sent", 0},
                           {"total_bytes_received", 0}, {"avg_connection_duration_ms", nullptr}}));
  EXPECT_EQ(ok("get_websocket_performance_summary", {{"sessionId", nullptr}})["connection_count"], 2);
}

TEST_F(WebSocketGrpcCommandsTest, AHandshakeFindsItsConnectionBehindAnyNumberOfNewerOnes) {
  const storage::WsConnection oldest = ws_connection("2025-01-01T09:00:00Z");
  for (const char* at : {"2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z", "2025-01-01T12:00:00Z"}) ws_connection(at);
  const std::string session = session_.to_string();
  const std::string handshake = oldest.traffic_event_id.to_string();
  ASSERT_NE(ok("list_ws_connections", {{"sessionId", session}, {"limit", 1}})[0]["id"], oldest.id.to_string());

  struct Case {
    const char* name;
    Json args;
    bool finds_it;
  };
  const Case cases[] = {
      {"its session", {{"sessionId", session}, {"limit", 1}, {"trafficEventId", handshake}}, true},
      {"any session", {{"sessionId", nullptr}, {"limit", 1}, {"trafficEventId", handshake}}, true},
      {"another session", {{"sessionId", Uuid::random_v4().to_string()}, {"limit", 1}, {"trafficEventId", handshake}}, false},
      {"no such handshake", {{"sessionId", session}, {"limit", 10}, {"trafficEventId", Uuid::random_v4().to_string()}}, false},
      {"a connection id is no handshake", {{"limit", 10}, {"trafficEventId", oldest.id.to_string()}}, false},
  };
  for (const auto& c : cases) {
    const Json listed = ok("list_ws_connections", c.args);
    ASSERT_EQ(listed.size(), c.finds_it ? 1u : 0u) << c.name;
    if (c.finds_it) {
      EXPECT_EQ(listed[0]["id"], oldest.id.to_string()) << c.name;
    }
  }

  // A session on its way out is unseen here as in the plain list.
  EXPECT_EQ(ok("delete_session", {{"id", session}}), nullptr);
  EXPECT_TRUE(ok("list_ws_connections", {{"limit", 10}, {"trafficEventId", handshake}}).empty());
}

TEST_F(WebSocketGrpcCommandsTest, GrpcCallsListSearchAndOpen) {
  const storage::TrafficEvent carrier = handshake_event();
  const std::string carried = grpc_call(with<PlantedCall>([&](auto& c) {
    c.traffic_event_id = carrier.id.to_string();
    c.service = "acme.UserService";
    c.status = "NOT_FOUND";
    c.started_at = "2025-03-01T12:00:00.5+02:00";
  }));
  grpc::testing::plant_metadata(state_->db, carried, "REQUEST", "authorization", "Bearer t", 1);
  grpc::testing::plant_metadata(state_->db, carried, "TRAILER", "grpc-status", "5");
  const std::string detached = grpc_call(with<PlantedCall>([&](auto& c) {
    c.service = "billing.Invoices";
    c.status = "OK";
    c.started_at = "2025-03-01T13:00:00+00:00";
  }));
  const std::string message_id = Uuid::random_v4().to_string();
  grpc::testing::plant_message(state_->db, with<PlantedMessage>([&](auto& m) {
    m.id = message_id;
    m.call_id = carried;
    m.bytes = std::vector<std::uint8_t>{8, 1};
    m.size = 2;
  }));

  const Json session = ok("get_grpc_session", {{"id", carried}});
  EXPECT_EQ(session["status"], "NotFound");
  EXPECT_EQ(session["started_at"], "2025-03-01T10:00:00.500Z");
  EXPECT_EQ(session["request_metadata"],
            Json::array({{{"key", "authorization"}, {"value", "Bearer t"}, {"is_sensitive", true}}}));
  EXPECT_EQ(session["trailers"].size(), 1u);
  EXPECT_TRUE(session["response_metadata"].empty());

  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids(ok("list_grpc_sessions", {{"limit", 10}})), (std::vector<std::string>{detached, carried}));
  EXPECT_EQ(ids(ok("list_grpc_sessions", {{"sessionId", session_.to_string()}, {"limit", 10}})),
            std::vector<std::string>{carried});
  EXPECT_EQ(ids(ok("search_grpc_sessions", {{"service", "USER"}, {"limit", 10}})), std::vector<std::string>{carried});
  EXPECT_EQ(ids(ok("search_grpc_sessions", {{"status", "not_found"}, {"limit", 10}})), std::vector<std::string>{carried});
  EXPECT_EQ(ok("search_grpc_sessions", {{"limit", 10}}).size(), 2u);

  const Json messages = ok("list_grpc_messages", {{"grpcSessionId", carried}, {"limit", 10}, {"offset", 0}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["raw_protobuf"], Json({{"kind", "DEFERRED"}, {"size_bytes", 2}}));
  EXPECT_TRUE(messages[0]["decoded"].is_null());
  EXPECT_EQ(ok("load_grpc_message_body", {{"messageId", message_id}}),
            Json({{"kind", "LOADED"}, {"bytes", {8, 1}}, {"size_bytes", 2}}));
}

TEST_F(WebSocketGrpcCommandsTest, DeletingTheCaptureSessionRemovesItsRecords) {
  const storage::WsConnection connection = ws_connection("2025-01-01T10:00:00Z");
  ws_message(connection, 3, 1);
  const std::string carried = grpc_call(with<PlantedCall>([&](auto& c) { c.traffic_event_id = connection.traffic_event_id.to_string(); }));
  grpc::testing::plant_metadata(state_->db, carried, "REQUEST", "k", "v");
  const std::string detached = grpc_call({});

  EXPECT_EQ(ok("delete_session", {{"id", session_.to_string()}}), nullptr);
  EXPECT_TRUE(ok("list_ws_connections", {{"limit", 10}}).empty());
  EXPECT_EQ(ok("get_websocket_performance_summary")["message_count"], 0);
  const Json left = ok("list_grpc_sessions", {{"limit", 10}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], detached);
  // The rows themselves go in the background, after the delete has answered.
  const auto metadata_rows = [&] {
    auto connection_db = state_->db.lock();
    auto count = connection_db->prepare("SELECT COUNT(*) FROM grpc_metadata");
    return count && count->step().value_or(false) ? count->column_int64(0) : -1;
  };
  EXPECT_TRUE(norvanta::testing::eventually([&] { return metadata_rows() == 0; })) << metadata_rows();
}

TEST_F(WebSocketGrpcCommandsTest, DescriptorsAreStoredUnchangedNewestFirst) {
  const Json first = ok("add_grpc_descriptor", {{"name", "api"}, {"kind", "PROTO_FILE"}, {"rawBytes", {10, 0, 255}}});
  EXPECT_EQ(first["raw_bytes"], Json({10, 0, 255}));
  EXPECT_EQ(first["kind"], "PROTO_FILE");
  const Json second = ok("add_grpc_descriptor", {{"name", ""}, {"kind", "DESCRIPTOR_SET"}, {"rawBytes", Json::array()}});
  const Json listed = ok("list_grpc_descriptors", Json(nullptr));
  EXPECT_EQ(listed, Json::array({second, first}));

  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("delete_grpc_descriptor", {{"id", first["id"]}}), nullptr);
  EXPECT_EQ(ok("list_grpc_descriptors"), Json::array({second}));
}

}  // namespace
}  // namespace norvanta::commands
