// Once a session is marked as being deleted, which is when delete_session answers, no command
// reads anything of it: its events and bodies, WebSocket and gRPC records, the events its journey
// steps name, its figures. The background removal never runs here (the session is only marked), so
// every record stays stored and what leaves it out is the read alone. A second session, read by the
// same commands, shows each read still finds what it should.

#include "command_fixture.hpp"
#include "grpc/planted_grpc.hpp"
#include "storage/session_removal.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_test_db.hpp"
#include "storage/websocket_storage.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace norvanta::commands {
namespace {

using testing::CommandAnswer;

// Everything one session holds, each record of its own kind.
struct Records {
  std::string session;
  std::string event;  // bookmarked, with request and response bodies
  std::string url;
  std::string ws_connection;
  std::string ws_handshake;
  std::string ws_message;
  std::string grpc_call;
  std::string grpc_message;
  std::string journey;  // one step, naming `event`
};

class DeletedSessionReadsTest : public testing::CommandFixture {
 protected:
  Records records_of(const std::string& name) {
    Records r;
    r.session = new_session(name);
    const Uuid session = *Uuid::parse(r.session);
    r.url = "https://" + name + ".test/orders";

    storage::TrafficEvent event = storage::testing::make_event(session, r.url);
    event.request.body = storage::Body::loaded(std::string_view("{\"order\":1}"));
    EXPECT_TRUE(storage::save_traffic_event(state_->db, event));
    r.event = event.id.to_string();
    ok("set_traffic_bookmarked", {{"id", r.event}, {"bookmarked", true}});

    storage::TrafficEvent handshake = storage::testing::make_event(session, "wss://" + name + ".test/socket");
    handshake.protocol = storage::Protocol::WebSocket;
    EXPECT_TRUE(storage::save_traffic_event(state_->db, handshake));
    r.ws_handshake = handshake.id.to_string();
    storage::WsConnection connection;
    connection.id = Uuid::random_v4();
    connection.traffic_event_id = handshake.id;
    connection.url = "wss://" + name + ".test/socket";
    connection.host = name + ".test";
    connection.port = 443;
    connection.scheme = "wss";
    connection.handshake_at = now_utc();
    EXPECT_TRUE(storage::insert_ws_connection(state_->db, connection));
    r.ws_connection = connection.id.to_string();
    storage::WsMessage message;
    message.id = Uuid::random_v4();
    message.connection_id = connection.id;
    message.timestamp = now_utc();
    message.body = storage::Body::loaded(std::string_view("ping"));
    message.size_bytes = 4;
    EXPECT_TRUE(storage::insert_ws_message(state_->db, message));
    r.ws_message = message.id.to_string();

    r.grpc_call = Uuid::random_v4().to_string();
    grpc::testing::plant_call(state_->db, grpc::testing::with<grpc::testing::PlantedCall>([&](auto& c) {
      c.id = r.grpc_call;
      c.traffic_event_id = r.event;
      c.service = "shop." + name;
    }));
    grpc::testing::plant_metadata(state_->db, r.grpc_call, "REQUEST", "k", "v");
    r.grpc_message = Uuid::random_v4().to_string();
    grpc::testing::plant_message(state_->db, grpc::testing::with<grpc::testing::PlantedMessage>([&](auto& m) {
      m.id = r.grpc_message;
      m.call_id = r.grpc_call;
      m.bytes = std::vector<std::uint8_t>{8, 1};
      m.size = 2;
    }));

    r.journey = ok("create_journey", {{"name", name}})["id"];
    ok("add_journey_step", {{"journeyId", r.journey}, {"trafficEventId", r.event}, {"label", nullptr}});
    return r;
  }

  std::int64_t stored(const std::string& sql, const std::string& session) {
    auto connection = state_->db.lock();
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return -1;
    statement->bind(1, session);
    return statement->step().value_or(false) ? statement->column_int64(0) : -1;
  }
};

bool lists(const CommandAnswer& answer, const std::string& id) {
  if (!answer.ok() || !answer.body.is_array()) return false;
  for (const auto& item : answer.body) {
    if (item.value("id", "") == id) return true;
  }
  return false;
}

// A read, and whether its answer shows the session's record.
struct Read {
  const char* name;
  const char* command;
  std::function<Json(const Records&)> args;
  std::function<bool(const CommandAnswer&, const Records&)> shows;
};

const auto answered = [](const CommandAnswer& answer, const Records&) { return answer.ok(); };

Json listing_args(const Json& session) {
  return {{"args",
           {{"session_id", session}, {"filter_text", ""}, {"sort_field", "timestamp"}, {"sort_direction", "desc"},
            {"offset", 0}, {"limit", 100}}}};
}

bool mentions(const CommandAnswer& answer, const std::string& text) {
  return answer.ok() && answer.text.find(text) != std::string::npos;
}

const Read kReads[] = {
    // Events and bodies.
    {"the event", "get_traffic_event", [](const Records& r) { return Json{{"id", r.event}}; }, answered},
    {"the request body", "load_traffic_body",
     [](const Records& r) { return Json{{"id", r.event}, {"part", "request"}}; }, answered},
    {"the response body", "load_traffic_body",
     [](const Records& r) { return Json{{"id", r.event}, {"part", "response"}}; }, answered},
    {"the session's listing", "list_traffic_events", [](const Records& r) { return listing_args(r.session); },
     [](const CommandAnswer& a, const Records&) { return a.ok() && a.body["total"] != 0; }},
    {"the whole listing", "list_traffic_events", [](const Records&) { return listing_args(nullptr); },
     [](const CommandAnswer& a, const Records& r) { return mentions(a, r.url); }},
    {"the bookmarks", "list_bookmarked_traffic", [](const Records&) { return Json{{"sessionId", nullptr}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.event); }},
    {"the event in the composer", "open_traffic_event_in_composer",
     [](const Records& r) { return Json{{"id", r.event}}; }, answered},
    {"a test made from the event", "generate_test_from_request",
     [](const Records& r) { return Json{{"requestId", r.event}}; }, answered},
    {"the event exported", "export_traffic_events_har",
     [](const Records& r) { return Json{{"ids", {r.event}}, {"sanitize", false}}; },
     [](const CommandAnswer& a, const Records& r) { return mentions(a, r.url); }},
    {"the session exported", "export_session_har",
     [](const Records& r) { return Json{{"sessionId", r.session}, {"sanitize", false}}; },
     [](const CommandAnswer& a, const Records& r) { return mentions(a, r.url); }},
    // WebSocket records.
    {"the connection", "get_ws_connection", [](const Records& r) { return Json{{"id", r.ws_connection}}; }, answered},
    {"the session's connections", "list_ws_connections",
     [](const Records& r) { return Json{{"sessionId", r.session}, {"limit", 10}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.ws_connection); }},
    {"every connection", "list_ws_connections", [](const Records&) { return Json{{"limit", 10}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.ws_connection); }},
    {"the handshake's connection", "list_ws_connections",
     [](const Records& r) { return Json{{"limit", 10}, {"trafficEventId", r.ws_handshake}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.ws_connection); }},
    {"the messages", "list_ws_messages",
     [](const Records& r) { return Json{{"connectionId", r.ws_connection}, {"limit", 10}, {"offset", 0}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.ws_message); }},
    {"a message body", "load_ws_message_body", [](const Records& r) { return Json{{"messageId", r.ws_message}}; },
     answered},
    {"the connection's figures", "get_ws_connection_metrics",
     [](const Records& r) { return Json{{"connectionId", r.ws_connection}}; }, answered},
    {"the session's WebSocket figures", "get_websocket_performance_summary",
     [](const Records& r) { return Json{{"sessionId", r.session}}; },
     [](const CommandAnswer& a, const Records&) { return a.ok() && a.body["message_count"] != 0; }},
    // gRPC records.
    {"the call", "get_grpc_session", [](const Records& r) { return Json{{"id", r.grpc_call}}; }, answered},
    {"the session's calls", "list_grpc_sessions",
     [](const Records& r) { return Json{{"sessionId", r.session}, {"limit", 10}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.grpc_call); }},
    {"every call", "list_grpc_sessions", [](const Records&) { return Json{{"limit", 10}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.grpc_call); }},
    {"the call found", "search_grpc_sessions", [](const Records&) { return Json{{"service", "shop."}, {"limit", 10}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.grpc_call); }},
    {"the call's messages", "list_grpc_messages",
     [](const Records& r) { return Json{{"grpcSessionId", r.grpc_call}, {"limit", 10}, {"offset", 0}}; },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.grpc_message); }},
    {"a call's message body", "load_grpc_message_body",
     [](const Records& r) { return Json{{"messageId", r.grpc_message}}; }, answered},
    // Journeys and the session itself.
    {"the journey's summary", "get_journey_summary", [](const Records& r) { return Json{{"id", r.journey}}; },
     [](const CommandAnswer& a, const Records&) { return a.ok() && a.body["request_count"] != 0; }},
    {"the session", "get_session", [](const Records& r) { return Json{{"id", r.session}}; }, answered},
    {"the sessions", "list_sessions", [](const Records&) { return Json::object(); },
     [](const CommandAnswer& a, const Records& r) { return lists(a, r.session); }},
};

TEST_F(DeletedSessionReadsTest, NothingOfAMarkedSessionIsReadWhileItsRowsAreStillStored) {
  const Records kept = records_of("kept");
  const Records gone = records_of("gone");
  ASSERT_TRUE(storage::mark_session_deleted(state_->db, *Uuid::parse(gone.session)));

  for (const Read& read : kReads) {
    EXPECT_TRUE(read.shows(call(read.command, read.args(kept)), kept)) << read.name << " of the kept session";
    const CommandAnswer answer = call(read.command, read.args(gone));
    EXPECT_FALSE(read.shows(answer, gone)) << read.name << " of the deleted session: " << answer.text.substr(0, 300);
  }

  // The journey keeps its step, as it does once the event is removed; the step counts nowhere.
  EXPECT_EQ(ok("get_journey", {{"id", gone.journey}})["steps"][0]["traffic_event_id"], gone.event);

  // Nothing was removed: the reads alone left the session out.
  const std::string of_session = "(SELECT id FROM traffic_events WHERE session_id = ?1)";
  EXPECT_EQ(stored("SELECT COUNT(*) FROM traffic_events WHERE session_id = ?1", gone.session), 2);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM websocket_messages WHERE connection_id IN (SELECT id FROM "
                   "websocket_connections WHERE traffic_event_id IN " + of_session + ")", gone.session), 1);
  EXPECT_EQ(stored("SELECT COUNT(*) FROM grpc_messages WHERE grpc_session_id IN (SELECT id FROM grpc_sessions "
                   "WHERE traffic_event_id IN " + of_session + ")", gone.session), 1);
}

// A call with no traffic event belongs to no session: a marked session does not hide it.
TEST_F(DeletedSessionReadsTest, ACallWithoutATrafficEventStaysReadable) {
  const Records gone = records_of("gone");
  const std::string detached = Uuid::random_v4().to_string();
  grpc::testing::plant_call(state_->db, grpc::testing::with<grpc::testing::PlantedCall>([&](auto& c) { c.id = detached; }));
  const std::string message = Uuid::random_v4().to_string();
  grpc::testing::plant_message(state_->db, grpc::testing::with<grpc::testing::PlantedMessage>([&](auto& m) {
    m.id = message;
    m.call_id = detached;
    m.bytes = std::vector<std::uint8_t>{1};
    m.size = 1;
  }));
  ASSERT_TRUE(storage::mark_session_deleted(state_->db, *Uuid::parse(gone.session)));

  EXPECT_EQ(ok("get_grpc_session", {{"id", detached}})["id"], detached);
  EXPECT_EQ(ok("list_grpc_messages", {{"grpcSessionId", detached}, {"limit", 10}, {"offset", 0}}).size(), 1u);
  EXPECT_EQ(ok("load_grpc_message_body", {{"messageId", message}})["size_bytes"], 1);
  EXPECT_TRUE(lists(call("list_grpc_sessions", {{"limit", 10}}), detached));
}

}  // namespace
}  // namespace norvanta::commands
