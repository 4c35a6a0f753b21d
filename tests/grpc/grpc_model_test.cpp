#include "grpc/grpc_model.hpp"

#include "core/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvanta::grpc {
namespace {

TEST(GrpcStatusName, ReadsStoredNamesIgnoringAsciiCaseOnly) {
  struct Case {
    const char* text;
    std::optional<GrpcStatusCode> code;
  };
  const Case cases[] = {
      {"OK", GrpcStatusCode::Ok},
      {"Ok", GrpcStatusCode::Ok},
      {"ok", GrpcStatusCode::Ok},
      {"Cancelled", GrpcStatusCode::Cancelled},
      {"failed_precondition", GrpcStatusCode::FailedPrecondition},
      {"not_found", GrpcStatusCode::NotFound},
      {"UNAUTHENTICATED", GrpcStatusCode::Unauthenticated},
      {"", std::nullopt},
      {"FailedPrecondition", std::nullopt},  // the JSON text of several words lacks the underscore
      {"NotFound", std::nullopt},
      {" OK", std::nullopt},  // no trimming
      {"OK ", std::nullopt},
      {"\xC3\x96K", std::nullopt},  // only ASCII letters fold
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grpc_status_name(c.text), c.code) << '"' << c.text << '"';
  EXPECT_EQ(parse_grpc_status_name(std::string_view("OK\0", 3)), std::nullopt);
}

TEST(GrpcStatusName, EveryCodeHasBothTextsAndReadsBackFromItsStoredName) {
  for (int number = 0; number <= 16; ++number) {
    const auto code = static_cast<GrpcStatusCode>(number);
    EXPECT_EQ(parse_grpc_status_name(grpc_status_stored_name(code)), code) << number;
    EXPECT_FALSE(serialize_grpc_status(code).empty());
  }
  EXPECT_EQ(grpc_status_stored_name(GrpcStatusCode::DeadlineExceeded), "DEADLINE_EXCEEDED");
  EXPECT_EQ(serialize_grpc_status(GrpcStatusCode::DeadlineExceeded), "DeadlineExceeded");
  EXPECT_EQ(serialize_grpc_status(GrpcStatusCode::Unauthenticated), "Unauthenticated");
}

TEST(GrpcCallKind, ExactNamesElseUnary) {
  struct Case {
    const char* text;
    GrpcCallKind kind;
  };
  const Case cases[] = {
      {"UNARY", GrpcCallKind::Unary},
      {"", GrpcCallKind::Unary},
      {"server_streaming", GrpcCallKind::Unary},
      {"SERVER_STREAMING", GrpcCallKind::ServerStreaming},
      {"CLIENT_STREAMING", GrpcCallKind::ClientStreaming},
      {"BIDI_STREAMING", GrpcCallKind::BidiStreaming},
      {"BIDI_STREAMING ", GrpcCallKind::Unary},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_grpc_call_kind(c.text), c.kind) << c.text;
}

GrpcSession bare_session() {
  GrpcSession session;
  session.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  session.service = "acme.Users";
  session.method = "Get";
  session.started_at = *parse_time("2025-03-01T10:00:00Z");
  return session;
}

TEST(GrpcJson, BareSessionWritesEveryKeyInFieldOrder) {
  const OrderedJson json = grpc_session_json<OrderedJson>(bare_session());
  EXPECT_EQ(to_json_text(json),
            R"({"id":"00000000-0000-4000-8000-000000000001","traffic_event_id":null,"service":"acme.Users",)"
            R"("method":"Get","authority":null,"call_kind":"UNARY","status":null,"status_message":null,)"
            R"("request_metadata":[],"response_metadata":[],"trailers":[],"started_at":"2025-03-01T10:00:00Z",)"
            R"("headers_at":null,"first_message_at":null,"completed_at":null,"total_duration_ms":null})");
}

TEST(GrpcJson, StatusTimesDurationAndMetadata) {
  GrpcSession session = bare_session();
  session.status = GrpcStatusCode::DeadlineExceeded;
  session.started_at = *parse_time("2025-03-01T10:00:00.0015Z");
  session.headers_at = *parse_time("2025-03-01T10:00:00.25Z");
  session.completed_at = *parse_time("2025-03-01T10:00:00.000000001Z");
  session.total_duration_ms = 12.5;
  session.trailers = {{"grpc-status", "4", false}, {"authorization", "Bearer x", true}};
  const Json json = grpc_session_json<Json>(session);
  EXPECT_EQ(json["status"], "DeadlineExceeded");
  EXPECT_EQ(json["started_at"], "2025-03-01T10:00:00.001500Z");
  EXPECT_EQ(json["headers_at"], "2025-03-01T10:00:00.250Z");
  EXPECT_EQ(json["completed_at"], "2025-03-01T10:00:00.000000001Z");
  EXPECT_EQ(json["total_duration_ms"], 12.5);
  EXPECT_EQ(json["trailers"][1], Json({{"key", "authorization"}, {"value", "Bearer x"}, {"is_sensitive", true}}));

  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    session.total_duration_ms = odd;
    EXPECT_TRUE(grpc_session_json<Json>(session)["total_duration_ms"].is_null());
  }
}

TEST(GrpcJson, MessageWritesNullDecodedAndItsBody) {
  GrpcMessage message;
  message.id = *Uuid::parse("00000000-0000-4000-8000-000000000002");
  message.session_id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  message.direction = GrpcDirection::ServerToClient;
  message.timestamp = *parse_time("2025-03-01T12:00:00+02:00");
  message.sequence = 7;
  message.raw_protobuf = storage::Body::deferred(42);
  EXPECT_EQ(json_text_of(KeyOrder::Declared, [&](JsonWriter& w) { write_grpc_message(w, message); }),
            R"({"id":"00000000-0000-4000-8000-000000000002","session_id":"00000000-0000-4000-8000-000000000001",)"
            R"("direction":"SERVER_TO_CLIENT","timestamp":"2025-03-01T10:00:00Z","sequence":7,)"
            R"("raw_protobuf":{"kind":"DEFERRED","size_bytes":42},"decoded":null})");
}

}  // namespace
}  // namespace norvanta::grpc
