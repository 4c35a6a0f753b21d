#include "grpc/grpc_storage.hpp"

#include "grpc/planted_grpc.hpp"
#include "storage/session_removal.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace norvanta::grpc {
namespace {

using storage::StorageError;
using storage::testing::make_event;
using storage::testing::TrafficDatabase;
using testing::PlantedCall;
using testing::PlantedMessage;
using testing::plant_call;
using testing::plant_message;
using testing::plant_metadata;
using testing::with;

std::string new_id() { return Uuid::random_v4().to_string(); }

class GrpcStorageTest : public ::testing::Test {
 protected:
  GrpcStorageTest() : capture_session_(t_.add_session()) {}

  // A call carried by a new traffic event of `session`.
  std::string call_in(const Uuid& session, PlantedCall call = {}) {
    storage::TrafficEvent event = make_event(session, "https://api.test/acme.UserService/GetUser");
    t_.save(event);
    if (call.id.empty()) call.id = new_id();
    call.traffic_event_id = event.id.to_string();
    plant_call(t_.db, call);
    return call.id;
  }
  std::string call(PlantedCall call = {}) {
    if (call.id.empty()) call.id = new_id();
    plant_call(t_.db, call);
    return call.id;
  }
  static std::vector<std::string> methods(const std::vector<GrpcSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.method);
    return out;
  }

  TrafficDatabase t_;
  Uuid capture_session_;
};

TEST_F(GrpcStorageTest, EmptyTablesGiveEmptyListsAndNotFound) {
  const Uuid any = Uuid::random_v4();
  EXPECT_EQ(load_grpc_session(t_.db, any).error(), StorageError::not_found());
  EXPECT_EQ(load_grpc_message_body_row(t_.db, any).error(), StorageError::not_found());
  EXPECT_TRUE(list_grpc_session_rows(t_.db, std::nullopt, 10)->empty());
  EXPECT_TRUE(list_grpc_session_rows(t_.db, capture_session_, 10)->empty());
  EXPECT_TRUE(search_grpc_session_rows(t_.db, "a", std::nullopt, GrpcStatusCode::Ok, 10)->empty());
  EXPECT_TRUE(list_grpc_message_rows(t_.db, any, 10, 0)->empty());
}

TEST_F(GrpcStorageTest, LoadsOneCallWithItsFieldsAndScopedMetadataInInsertOrder) {
  PlantedCall planted;
  planted.authority = "api.test:443";
  planted.call_kind = "BIDI_STREAMING";
  planted.status = "DEADLINE_EXCEEDED";
  planted.status_message = "too slow";
  planted.started_at = "2025-03-01T12:00:00+02:00";
  planted.headers_at = "2025-03-01T10:00:00.001500Z";
  planted.completed_at = "2025-03-01T10:00:01.123456789Z";
  planted.total_duration_ms = 1123.5;
  const std::string id = call_in(capture_session_, planted);
  plant_metadata(t_.db, id, "REQUEST", "x-b", "2");
  plant_metadata(t_.db, id, "TRAILER", "grpc-status", "4");
  plant_metadata(t_.db, id, "REQUEST", "authorization", "Bearer secret", 2);
  plant_metadata(t_.db, id, "REQUEST", "x-a", "1");
  plant_metadata(t_.db, id, "request", "lower-scope", "never read");
  plant_metadata(t_.db, id, "RESPONSE", "content-type", "application/grpc");

  auto session = load_grpc_session(t_.db, *Uuid::parse(id));
  ASSERT_TRUE(session) << session.error().display();
  EXPECT_EQ(session->id.to_string(), id);
  EXPECT_TRUE(session->traffic_event_id.has_value());
  EXPECT_EQ(session->authority, "api.test:443");
  EXPECT_EQ(session->call_kind, GrpcCallKind::BidiStreaming);
  EXPECT_EQ(session->status, GrpcStatusCode::DeadlineExceeded);
  EXPECT_EQ(session->status_message, "too slow");
  EXPECT_EQ(format_time_json(session->started_at), "2025-03-01T10:00:00Z");
  EXPECT_EQ(format_time_json(*session->headers_at), "2025-03-01T10:00:00.001500Z");
  EXPECT_EQ(format_time_json(*session->completed_at), "2025-03-01T10:00:01.123456789Z");
  EXPECT_EQ(session->first_message_at, std::nullopt);
  EXPECT_EQ(session->total_duration_ms, 1123.5);
  const std::vector<GrpcMetadataEntry> request = {
      {"x-b", "2", false}, {"authorization", "Bearer secret", true}, {"x-a", "1", false}};
  EXPECT_EQ(session->request_metadata, request);
  EXPECT_EQ(session->response_metadata, (std::vector<GrpcMetadataEntry>{{"content-type", "application/grpc", false}}));
  EXPECT_EQ(session->trailers, (std::vector<GrpcMetadataEntry>{{"grpc-status", "4", false}}));

  // Lists read the same metadata for every call they hold, and only its own.
  const std::string other = call_in(capture_session_);
  plant_metadata(t_.db, other, "REQUEST", "x-other", "3");
  auto listed = list_grpc_session_rows(t_.db, capture_session_, 10);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0), *session);  // its stored start text sorts later
  EXPECT_EQ(listed->at(1).request_metadata, (std::vector<GrpcMetadataEntry>{{"x-other", "3", false}}));
  EXPECT_EQ(search_grpc_session_rows(t_.db, std::nullopt, std::nullopt, GrpcStatusCode::DeadlineExceeded, 10)->front(),
            *session);
}

// What damaged or foreign stored texts read as: they never fail a read.
TEST_F(GrpcStorageTest, StoredTextFallbacks) {
  struct Case {
    const char* what;
    PlantedCall call;
    std::function<void(const GrpcSession&)> check;
  };
  const auto before = now_utc();
  t_.exec("PRAGMA foreign_keys = OFF");  // lets a traffic id that names nothing be planted
  const Case cases[] = {
      {"id not a UUID", with<PlantedCall>([&](auto& r) { r.id = "call-7"; }), [](const GrpcSession& s) { EXPECT_TRUE(s.id.is_nil()); }},
      {"traffic id not a UUID", with<PlantedCall>([&](auto& r) { r.traffic_event_id = "evt"; }),
       [](const GrpcSession& s) { EXPECT_EQ(s.traffic_event_id, Uuid::nil()); }},
      {"call kind in lower case", with<PlantedCall>([&](auto& r) { r.call_kind = "server_streaming"; }),
       [](const GrpcSession& s) { EXPECT_EQ(s.call_kind, GrpcCallKind::Unary); }},
      {"status in lower case", with<PlantedCall>([&](auto& r) { r.status = "not_found"; }),
       [](const GrpcSession& s) { EXPECT_EQ(s.status, GrpcStatusCode::NotFound); }},
      {"status empty", with<PlantedCall>([&](auto& r) { r.status = ""; }), [](const GrpcSession& s) { EXPECT_EQ(s.status, std::nullopt); }},
      {"status in JSON form", with<PlantedCall>([&](auto& r) { r.status = "NotFound"; }),
       [](const GrpcSession& s) { EXPECT_EQ(s.status, std::nullopt); }},
      {"start not a time", with<PlantedCall>([&](auto& r) { r.started_at = "yesterday"; }),
       [&](const GrpcSession& s) { EXPECT_GE(s.started_at, before); }},
      {"completion not a time", with<PlantedCall>([&](auto& r) { r.completed_at = "soon"; }),
       [&](const GrpcSession& s) { EXPECT_GE(*s.completed_at, before); }},
  };
  for (const auto& c : cases) {
    PlantedCall planted = c.call;
    if (planted.id.empty()) planted.id = new_id();
    plant_call(t_.db, planted);
    auto listed = search_grpc_session_rows(t_.db, std::nullopt, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(listed) << c.what << ": " << listed.error().display();
    ASSERT_EQ(listed->size(), 1u) << c.what;
    SCOPED_TRACE(c.what);
    c.check(listed->front());
    t_.exec("DELETE FROM grpc_sessions");
  }
  t_.exec("PRAGMA foreign_keys = ON");
}

TEST_F(GrpcStorageTest, AValueOfTheWrongTypeFailsTheWholeList) {
  call(with<PlantedCall>([&](auto& r) { r.method = "Fine"; }));
  call(with<PlantedCall>([&](auto& r) { r.method = "Broken"; }));
  t_.exec("UPDATE grpc_sessions SET started_at = X'41' WHERE method = 'Broken'");
  auto listed = list_grpc_session_rows(t_.db, std::nullopt, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, StorageError::Kind::Database);
}

TEST_F(GrpcStorageTest, ListsNewestFirstAllOrOfOneCaptureSession) {
  const Uuid other_session = t_.add_session("other");
  call_in(capture_session_, with<PlantedCall>([&](auto& r) { r.method = "Old"; r.started_at = "2025-03-01T10:00:00+00:00"; }));
  call_in(capture_session_, with<PlantedCall>([&](auto& r) { r.method = "New"; r.started_at = "2025-03-01T11:00:00+00:00"; }));
  call_in(other_session, with<PlantedCall>([&](auto& r) { r.method = "Elsewhere"; r.started_at = "2025-03-01T10:30:00+00:00"; }));
  call(with<PlantedCall>([&](auto& r) { r.method = "Detached"; r.started_at = "2025-03-01T12:00:00+00:00"; }));
  const Uuid copying = t_.add_session("copying");
  call_in(copying, with<PlantedCall>([&](auto& r) { r.method = "Copying"; r.started_at = "2025-03-01T10:45:00+00:00"; }));
  t_.mark_session(copying, storage::kSessionBeingCopied);

  EXPECT_EQ(methods(*list_grpc_session_rows(t_.db, std::nullopt, 10)),
            (std::vector<std::string>{"Detached", "New", "Elsewhere", "Old"}));
  EXPECT_EQ(methods(*list_grpc_session_rows(t_.db, capture_session_, 10)), (std::vector<std::string>{"New", "Old"}));
  EXPECT_TRUE(list_grpc_session_rows(t_.db, Uuid::random_v4(), 10)->empty());
  EXPECT_EQ(list_grpc_session_rows(t_.db, std::nullopt, 0)->size(), 1u);
}

TEST_F(GrpcStorageTest, LimitsAreClampedTo5000) {
  t_.exec("BEGIN");
  for (int i = 0; i < 5001; ++i) call(with<PlantedCall>([&](auto& r) { r.method = "M" + std::to_string(i); }));
  t_.exec("COMMIT");
  EXPECT_EQ(list_grpc_session_rows(t_.db, std::nullopt, 10000)->size(), 5000u);
  EXPECT_EQ(search_grpc_session_rows(t_.db, std::nullopt, std::nullopt, std::nullopt, 4294967295u)->size(), 5000u);
}

TEST_F(GrpcStorageTest, SearchMatchesServiceAndMethodByLikeAndStatusByStoredText) {
  call(with<PlantedCall>([&](auto& r) { r.service = "acme.UserService"; r.method = "GetUser"; r.status = "NOT_FOUND"; r.started_at = "2025-03-01T10:00:01Z"; }));
  call(with<PlantedCall>([&](auto& r) { r.service = "acme.USERS"; r.method = "List_All"; r.status = "OK"; r.started_at = "2025-03-01T10:00:02Z"; }));
  call(with<PlantedCall>([&](auto& r) { r.service = "billing.Invoices"; r.method = "ListXAll"; r.status = "not_found"; r.started_at = "2025-03-01T10:00:03Z"; }));
  call(with<PlantedCall>([&](auto& r) { r.service = "x'; DROP TABLE grpc_sessions; --"; r.method = "Evil"; r.started_at = "2025-03-01T10:00:04Z"; }));
  // A call of a session being deleted matches, but is unseen.
  const Uuid deleting = t_.add_session("deleting");
  call_in(deleting, with<PlantedCall>([&](auto& r) { r.service = "acme.UserService"; r.method = "Deleting"; r.status = "NOT_FOUND"; r.started_at = "2025-03-01T10:00:05Z"; }));
  t_.mark_session(deleting, storage::kSessionBeingDeleted);
  struct Case {
    std::optional<std::string> service, method;
    std::optional<GrpcStatusCode> status;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"user", std::nullopt, std::nullopt, {"List_All", "GetUser"}},
      {"", std::nullopt, std::nullopt, {"Evil", "ListXAll", "List_All", "GetUser"}},
      {"%", std::nullopt, std::nullopt, {"Evil", "ListXAll", "List_All", "GetUser"}},
      {std::nullopt, "list_all", std::nullopt, {"ListXAll", "List_All"}},  // "_" is any one character
      {"acme%user", std::nullopt, std::nullopt, {"List_All", "GetUser"}},
      // The status compares with the stored text exactly: a row stored in lower case is not found.
      {std::nullopt, std::nullopt, GrpcStatusCode::NotFound, {"GetUser"}},
      {"user", "get", GrpcStatusCode::NotFound, {"GetUser"}},
      {"user", "get", GrpcStatusCode::Ok, {}},
      {"'; DROP TABLE", std::nullopt, std::nullopt, {"Evil"}},
  };
  for (const auto& c : cases) {
    auto found = search_grpc_session_rows(t_.db, c.service, c.method, c.status, 100);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(methods(*found), c.found) << c.service.value_or("-") << " / " << c.method.value_or("-");
  }
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM grpc_sessions"), 5);
}

TEST_F(GrpcStorageTest, MessagesPageBySequenceWithoutBytesAndBodiesLoadWhole) {
  const std::string id = call();
  const std::vector<std::uint8_t> big(70000, 0x2a);
  const std::string loaded = new_id(), unavailable = new_id(), lower = new_id(), wrapped = new_id();
  plant_message(t_.db, with<PlantedMessage>([&](auto& r) { r.id = loaded; r.call_id = id; r.sequence = 2; r.body_kind = "LOADED"; r.bytes = big; r.size = 70000; }));
  plant_message(t_.db, with<PlantedMessage>([&](auto& r) { r.id = unavailable; r.call_id = id; r.direction = "SERVER_TO_CLIENT"; r.sequence = 1; r.body_kind = "UNAVAILABLE"; r.size = 0; }));
  plant_message(t_.db, with<PlantedMessage>([&](auto& r) { r.id = lower; r.call_id = id; r.direction = "server_to_client"; r.sequence = 3; r.body_kind = "loaded"; r.bytes = std::vector<std::uint8_t>{1}; r.size = 1; }));
  plant_message(t_.db, with<PlantedMessage>([&](auto& r) { r.id = wrapped; r.call_id = id; r.sequence = 4294967297LL; r.timestamp = "garbage"; r.body_kind = "DEFERRED"; r.size = 9; }));

  auto page = list_grpc_message_rows(t_.db, *Uuid::parse(id), 10, 0);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->size(), 4u);
  // Ordered by the stored sequence; 4294967297 reads as its low 32 bits.
  EXPECT_EQ(page->at(0).id.to_string(), unavailable);
  EXPECT_EQ(page->at(0).direction, GrpcDirection::ServerToClient);
  EXPECT_EQ(page->at(0).raw_protobuf, storage::Body::unavailable("Unknown"));
  EXPECT_EQ(page->at(1).raw_protobuf, storage::Body::deferred(70000));
  EXPECT_EQ(page->at(2).direction, GrpcDirection::ClientToServer);
  EXPECT_EQ(page->at(2).raw_protobuf, storage::Body::empty());
  EXPECT_EQ(page->at(3).sequence, 1u);
  EXPECT_EQ(page->at(3).session_id.to_string(), id);
  EXPECT_EQ(page->at(3).decoded, std::nullopt);

  EXPECT_EQ(list_grpc_message_rows(t_.db, *Uuid::parse(id), 2, 1)->size(), 2u);
  EXPECT_EQ(list_grpc_message_rows(t_.db, *Uuid::parse(id), 0, 0)->size(), 1u);
  EXPECT_TRUE(list_grpc_message_rows(t_.db, *Uuid::parse(id), 10, 4)->empty());

  EXPECT_EQ(load_grpc_message_body_row(t_.db, *Uuid::parse(loaded)), storage::Body::loaded(big));
  EXPECT_EQ(load_grpc_message_body_row(t_.db, *Uuid::parse(wrapped)), storage::Body::deferred(9));
}

TEST_F(GrpcStorageTest, DeletingTheTrafficEventRemovesItsCallsMetadataAndMessages) {
  const std::string id = call_in(capture_session_);
  plant_metadata(t_.db, id, "REQUEST", "k", "v");
  plant_message(t_.db, with<PlantedMessage>([&](auto& r) { r.id = new_id(); r.call_id = id; r.body_kind = "EMPTY"; }));
  const std::string kept = call();
  t_.exec("DELETE FROM traffic_events");
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM grpc_sessions"), 1);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM grpc_metadata"), 0);
  EXPECT_EQ(t_.count("SELECT COUNT(*) FROM grpc_messages"), 0);
  EXPECT_TRUE(load_grpc_session(t_.db, *Uuid::parse(kept)).has_value());
}

}  // namespace
}  // namespace norvanta::grpc
