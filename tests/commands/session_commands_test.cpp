// The session and layout commands on the bridge road with the real command table and a real
// database.

#include "command_fixture.hpp"
#include "core/time.hpp"
#include "engine/session_manager.hpp"
#include "grpc/planted_grpc.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace norvanta::commands {
namespace {

class SessionCommandsTest : public testing::CommandFixture {
 protected:
  std::string create(const std::string& name) { return ok("create_session", {{"name", name}}).at("id"); }

  // The names of a list of sessions, in the order answered.
  static std::vector<std::string> names(const Json& sessions) {
    std::vector<std::string> out;
    for (const auto& session : sessions) out.push_back(session.at("metadata").at("name"));
    return out;
  }
};

const CommandError kNotFound{"Unable to load traffic history.", "not found"};

CommandError invalid_uuid(const std::string& text) {
  return {"That request or session could not be found.", "invalid UUID: " + text};
}

TEST_F(SessionCommandsTest, CreateAnswersTheSessionInDeclarationOrderOnTheDesktopRoad) {
  const auto created = call_desktop("create_session", {{"name", ""}});
  ASSERT_EQ(created.rejected, "");
  const OrderedJson session = OrderedJson::parse(created.resolved);
  std::vector<std::string> keys;
  for (auto it = session.begin(); it != session.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "traffic_event_ids", "tags", "source"}));
  std::vector<std::string> metadata_keys;
  for (auto it = session["metadata"].begin(); it != session["metadata"].end(); ++it) metadata_keys.push_back(it.key());
  EXPECT_EQ(metadata_keys, (std::vector<std::string>{"name", "created", "updated", "request_count", "size_bytes",
                                                      "error_count", "error_state"}));
  EXPECT_EQ(session["metadata"]["name"], "");
  EXPECT_TRUE(session["metadata"]["created"].get<std::string>().ends_with("Z"));
}

TEST_F(SessionCommandsTest, GetAcceptsEveryUuidFormAndRefusesTheRest) {
  const std::string id = create("Alpha");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string bare = id;
  std::erase(bare, '-');
  for (const auto& form : {upper, "{" + id + "}", "urn:uuid:" + id, bare}) {
    SCOPED_TRACE(form);
    const Json session = ok("get_session", {{"id", form}});
    EXPECT_EQ(session.at("id"), id);
    EXPECT_EQ(session.at("metadata").at("name"), "Alpha");
  }
  const std::string missing = "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00";
  const struct {
    std::string name;
    Json args;
    CommandError error;
  } failures[] = {
      {"get_session", {{"id", "abc"}}, invalid_uuid("abc")},
      {"get_session", {{"id", ""}}, invalid_uuid("")},
      {"get_session", {{"id", " " + id}}, invalid_uuid(" " + id)},
      {"get_session", {{"id", missing}}, kNotFound},
      {"rename_session", {{"id", missing}, {"newName", "x"}}, kNotFound},
      {"rename_session", {{"id", "x"}, {"newName", "y"}}, invalid_uuid("x")},
      {"delete_session", {{"id", missing}}, kNotFound},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name + " " + f.args.dump());
    EXPECT_EQ(failure(f.name, f.args), f.error);
  }
  EXPECT_EQ(refusal("rename_session", {{"id", id}}), "missing field `newName`");
  EXPECT_EQ(ok("get_session", {{"id", id}}).at("metadata").at("name"), "Alpha");
}

TEST_F(SessionCommandsTest, SearchMatchesNamesWithLikeCharactersTakenLiterally) {
  for (const char* name : {"Alpha", "100% done", "a_b", "axb", "back\\slash"}) create(name);
  const struct {
    std::string query;
    std::vector<std::string> names;  // sorted
  } cases[] = {
      {"ALP", {"Alpha"}},
      {"%", {"100% done"}},
      {"_", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"a_", {"a_b"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = names(ok("search_sessions", {{"query", c.query}}));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.names);
  }
}

TEST_F(SessionCommandsTest, RenameDeleteAndClear) {
  const std::string id = create("Alpha");
  const std::string other = create("Other");
  EXPECT_EQ(ok("rename_session", {{"id", id}, {"newName", "Beta"}}), nullptr);
  auto listed = names(ok("list_sessions"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Beta", "Other"}));
  EXPECT_EQ(ok("delete_session", {{"id", id}}), nullptr);
  EXPECT_EQ(failure("get_session", {{"id", id}}), kNotFound);
  EXPECT_EQ(names(ok("list_sessions")), std::vector<std::string>{"Other"});
  EXPECT_EQ(ok("clear_sessions"), nullptr);
  EXPECT_EQ(ok("list_sessions"), Json::array());
  EXPECT_EQ(failure("get_session", {{"id", other}}), kNotFound);
}

// A session with what capture produces: a plain exchange with a body and cookies, a CONNECT
// tunnel, a failed exchange and a WebSocket with its messages, handed to the capture sink as the
// proxy does; a tag, a note and a bookmark set through the commands; and the rows no command
// writes, put in with SQL: the session's own tags, a response cookie and a gRPC call with its
// metadata and messages.
class DuplicateSessionTest : public SessionCommandsTest {
 protected:
  void capture(std::vector<engine::CaptureEvent> events) {
    for (auto& event : events) state_->session_manager->record_capture_event(std::move(event));
  }

  // One exchange: started, answered (unless `status` is 0) and completed, or failed with `failure`.
  Uuid exchange(const Uuid& session, const std::string& method, const std::string& url, std::uint16_t status,
                const std::string& failure = "") {
    const Uuid id = Uuid::random_v4();
    const Timestamp at = now_utc();
    capture({engine::RequestStarted{id, session, method, url, "proxy:127.0.0.1:1", at},
             engine::RequestDetails{id, {{"Accept", "*/*"}, {"X-Order", "1"}, {"Cookie", "sid=abc"}},
                                    {storage::Cookie{.name = "sid", .value = "abc"}}, {{"q", "1"}}}});
    if (status != 0) {
      capture({engine::ResponseStarted{id, status, "Reason", {{"Content-Type", "application/json"}}},
               engine::ResponseBody{id, storage::Body::loaded(std::string_view(R"({"ok":true})"))}});
    }
    storage::Timing timing;
    timing.total_ms = 12.5;
    timing.waiting_ms = 7.25;
    if (failure.empty()) {
      capture({engine::Completed{id, timing}});
    } else {
      capture({engine::Failed{id, failure}});
    }
    return id;
  }

  // The parts of a record that a copy keeps: everything but the ids.
  static Json without_ids(Json record) {
    if (record.is_object()) {
      for (const char* key : {"id", "session_id", "traffic_event_id", "connection_id", "traffic_event_ids", "grpc_session_id"})
        record.erase(key);
      for (auto& [key, value] : record.items()) value = without_ids(value);
    } else if (record.is_array()) {
      for (auto& value : record) value = without_ids(value);
    }
    return record;
  }

  Json events(const std::string& session) {
    const Json page = ok("list_traffic_events", {{"args", {{"filter_text", ""}, {"sort_field", "timestamp"},
                                                           {"sort_direction", "asc"}, {"offset", 0}, {"limit", 100},
                                                           {"session_id", session}}}});
    Json full = Json::array();
    for (const auto& event : page.at("events")) full.push_back(ok("get_traffic_event", {{"id", event.at("id")}}));
    return full;
  }

  Json websockets(const std::string& session) {
    Json out = Json::array();
    for (const auto& connection : ok("list_ws_connections", {{"sessionId", session}, {"limit", 100}})) {
      out.push_back({{"connection", connection},
                     {"messages", ok("list_ws_messages", {{"connectionId", connection.at("id")}, {"limit", 100}, {"offset", 0}})},
                     {"metrics", ok("get_ws_connection_metrics", {{"connectionId", connection.at("id")}})}});
    }
    return out;
  }

  Json grpc_calls(const std::string& session) {
    Json out = Json::array();
    for (const auto& call : ok("list_grpc_sessions", {{"sessionId", session}, {"limit", 100}})) {
      out.push_back({{"call", ok("get_grpc_session", {{"id", call.at("id")}})},
                     {"messages", ok("list_grpc_messages", {{"grpcSessionId", call.at("id")}, {"limit", 100}, {"offset", 0}})}});
    }
    return out;
  }

  // The rows of `session` that no command writes.
  void plant_rows_without_commands(const std::string& session, const Uuid& event) {
    storage::testing::exec_statement(state_->db, "INSERT INTO tags (name, color) VALUES ('release', '#00ff00')",
                                     [](storage::Statement&) {});
    storage::testing::exec_statement(
        state_->db, "INSERT INTO session_tags (session_id, tag_id) SELECT ?1, id FROM tags WHERE name = 'release'",
        [&](storage::Statement& s) { s.bind(1, session); });
    storage::testing::exec_statement(
        state_->db,
        "INSERT INTO cookies (owner_type, owner_id, name, value, domain, path, secure, http_only, same_site, expires) "
        "VALUES ('RESPONSE', ?1, 'theme', 'dark', 'api.test', '/', 1, 1, 'Lax', NULL)",
        [&](storage::Statement& s) { s.bind(1, event.to_string()); });
    const std::string call = Uuid::random_v4().to_string();
    grpc::testing::plant_call(state_->db, grpc::testing::with<grpc::testing::PlantedCall>([&](auto& c) {
                                c.id = call;
                                c.traffic_event_id = event.to_string();
                                c.status = "0";
                                c.completed_at = "2025-03-01T10:00:01+00:00";
                                c.total_duration_ms = 12.5;
                              }));
    grpc::testing::plant_metadata(state_->db, call, "REQUEST", "x-tenant", "7");
    for (const auto& [direction, sequence] : {std::pair{"CLIENT_TO_SERVER", 0}, std::pair{"SERVER_TO_CLIENT", 1}}) {
      grpc::testing::plant_message(state_->db, grpc::testing::with<grpc::testing::PlantedMessage>([&](auto& m) {
                                     m.id = Uuid::random_v4().to_string();
                                     m.call_id = call;
                                     m.direction = direction;
                                     m.sequence = sequence;
                                     m.bytes = std::vector<std::uint8_t>{0x0a, 0x01, 0x41};
                                     m.size = 3;
                                   }));
    }
  }
};

TEST_F(DuplicateSessionTest, TheCopyHoldsTheSameTrafficAndGivesTheSameFigures) {
  const std::string original = create("Demo");
  const Uuid session = *Uuid::parse(original);
  const Uuid plain = exchange(session, "GET", "http://api.test/orders?q=1", 200);
  exchange(session, "CONNECT", "https://secure.test:443", 200);
  exchange(session, "GET", "http://down.test/x", 0, "connection refused");
  exchange(session, "GET", "http://api.test/missing", 404);
  const Uuid handshake = exchange(session, "GET", "ws://chat.test/socket", 101);
  state_->session_manager->flush();
  const Uuid connection = Uuid::random_v4();
  const Timestamp at = now_utc();
  capture({engine::WebSocketOpened{connection, handshake, "ws://chat.test/socket", "chat.test", 80, "ws", "chat", at}});
  for (const auto direction : {storage::WsDirection::ClientToServer, storage::WsDirection::ServerToClient}) {
    capture({engine::WebSocketMessage{connection, storage::WsMessage{Uuid::random_v4(), connection, direction, at,
                                                                    storage::WsFrameType::Text, 5,
                                                                    storage::Body::loaded(std::string_view("hello"))}}});
  }
  capture({engine::WebSocketClosed{connection, 1000, "bye", storage::WsCloseInitiator::Client, at}});
  state_->session_manager->flush();
  ok("set_traffic_tags", {{"id", plain.to_string()}, {"tags", {{{"name", "payment"}, {"color", "#ff0000"}}}}});
  ok("set_traffic_notes", {{"id", plain.to_string()}, {"notes", "look here"}});
  ok("set_traffic_bookmarked", {{"id", plain.to_string()}, {"bookmarked", true}});
  plant_rows_without_commands(original, plain);

  const Json copy = ok("duplicate_session", {{"id", original}, {"name", "Demo (copy)"}});
  const std::string copied = copy.at("id");
  ASSERT_NE(copied, original);
  EXPECT_EQ(copy.at("metadata").at("name"), "Demo (copy)");
  const Json source = ok("get_session", {{"id", original}});
  for (const char* counter : {"request_count", "size_bytes", "error_count", "error_state"}) {
    EXPECT_EQ(copy.at("metadata").at(counter), source.at("metadata").at(counter)) << counter;
  }
  EXPECT_EQ(copy.at("traffic_event_ids").size(), 5u);
  ASSERT_EQ(source.at("tags"), Json::parse(R"([{"color":"#00ff00","name":"release"}])"));
  EXPECT_EQ(copy.at("tags"), source.at("tags"));
  for (const char* mark : {"SELECT last_row FROM traffic_list_mark", "SELECT last_rowid FROM request_url_search_mark",
                           "SELECT last_rowid FROM request_body_search_mark"}) {
    // The copied rows join the listing table and the search indexes in the background.
    const auto value = [&](const char* sql) {
      auto connection = state_->db.lock();
      return storage::query_integer(*connection, sql).value_or(-2);
    };
    EXPECT_TRUE(norvanta::testing::eventually_while_moving(
        [&] { return value(mark) == value("SELECT MAX(rowid) FROM requests"); }, [&] { return value(mark); }))
        << mark;
  }

  EXPECT_EQ(ok("get_metrics_summary", {{"sessionId", copied}}), ok("get_metrics_summary", {{"sessionId", original}}));
  const auto performance = [&](const std::string& id) {
    return ok("get_performance_summary", {{"query", {{"session_id", id}}}});
  };
  EXPECT_EQ(without_ids(performance(copied)), without_ids(performance(original)));
  EXPECT_EQ(ok("get_websocket_performance_summary", {{"sessionId", copied}}),
            ok("get_websocket_performance_summary", {{"sessionId", original}}));
  const Json original_events = events(original);
  ASSERT_EQ(original_events.size(), 5u);
  const auto plain_event = std::find_if(original_events.begin(), original_events.end(),
                                        [&](const Json& e) { return e.at("id") == plain.to_string(); });
  ASSERT_NE(plain_event, original_events.end());
  EXPECT_EQ(plain_event->at("request").at("cookies").size(), 1u);
  EXPECT_EQ(plain_event->at("response").at("cookies").size(), 1u);
  EXPECT_EQ(without_ids(events(copied)), without_ids(original_events));
  const Json original_sockets = websockets(original);
  ASSERT_EQ(original_sockets.size(), 1u);
  EXPECT_EQ(original_sockets[0]["messages"].size(), 2u);
  EXPECT_EQ(without_ids(websockets(copied)), without_ids(original_sockets));
  const Json original_calls = grpc_calls(original);
  ASSERT_EQ(original_calls.size(), 1u);
  EXPECT_EQ(original_calls[0]["messages"].size(), 2u);
  EXPECT_EQ(without_ids(grpc_calls(copied)), without_ids(original_calls));
  EXPECT_EQ(ok("list_bookmarked_traffic", {{"sessionId", copied}}).size(), 1u);

  // The copy stands alone: deleting the original leaves it whole.
  EXPECT_EQ(ok("delete_session", {{"id", original}}), nullptr);
  EXPECT_EQ(events(copied).size(), 5u);
  EXPECT_EQ(websockets(copied).size(), 1u);
  EXPECT_EQ(grpc_calls(copied).size(), 1u);
  EXPECT_EQ(failure("duplicate_session", {{"id", original}, {"name", "again"}}), kNotFound);
}

TEST_F(SessionCommandsTest, LayoutValuesAreStoredByExactKey) {
  EXPECT_EQ(ok("get_ui_layout", {{"key", "traffic_table_columns"}}), nullptr);
  EXPECT_EQ(ok("set_ui_layout", {{"key", "traffic_table_columns"}, {"value", R"(["a", "b"])"}}), nullptr);
  EXPECT_EQ(ok("get_ui_layout", {{"key", "traffic_table_columns"}}), R"(["a", "b"])");
  EXPECT_EQ(ok("get_ui_layout", {{"key", "TRAFFIC_TABLE_COLUMNS"}}), nullptr);
  EXPECT_EQ(ok("set_ui_layout", {{"key", "traffic_table_columns"}, {"value", "[]"}}), nullptr);
  EXPECT_EQ(ok("get_ui_layout", {{"key", "traffic_table_columns"}}), "[]");
}

}  // namespace
}  // namespace norvanta::commands
