#pragma once
// The stored gRPC records: one `GrpcSession` per call with its three metadata lists, one
// `GrpcMessage` per message, and the texts their enumerations are stored and written in.
//
// A status code has two texts: the database column and the search use the upper-case name with
// underscores ("NOT_FOUND"); JSON uses the mixed-case name ("NotFound"). Nothing in this program
// writes these records: a capture that frames HTTP/2 would. Storage: grpc/grpc_storage.hpp.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_json.hpp"
#include "storage/traffic_model.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::grpc {

enum class GrpcCallKind { Unary, ServerStreaming, ClientStreaming, BidiStreaming };
enum class GrpcDirection { ClientToServer, ServerToClient };

// The 17 codes of gRPC, by their numbers.
enum class GrpcStatusCode : std::uint8_t {
  Ok = 0,
  Cancelled,
  Unknown,
  InvalidArgument,
  DeadlineExceeded,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  ResourceExhausted,
  FailedPrecondition,
  Aborted,
  OutOfRange,
  Unimplemented,
  Internal,
  Unavailable,
  DataLoss,
  Unauthenticated,
};

std::string_view grpc_call_kind_name(GrpcCallKind kind);
std::string_view grpc_direction_name(GrpcDirection direction);
// "DEADLINE_EXCEEDED": the column text and the search text.
std::string_view grpc_status_stored_name(GrpcStatusCode code);
// "DeadlineExceeded": the JSON text.
std::string_view serialize_grpc_status(GrpcStatusCode code);

// The code whose stored name the text is, ignoring the case of ASCII letters; no trimming. None for
// an empty text and for the several-word JSON texts ("NotFound"), which lack the underscore.
std::optional<GrpcStatusCode> parse_grpc_status_name(std::string_view text);
// Exact: "SERVER_STREAMING", "CLIENT_STREAMING", "BIDI_STREAMING"; every other text is UNARY.
GrpcCallKind parse_grpc_call_kind(std::string_view text);
// Exactly "SERVER_TO_CLIENT" is that direction; every other text is CLIENT_TO_SERVER.
GrpcDirection parse_grpc_direction(std::string_view text);

struct GrpcMetadataEntry {
  std::string key;
  std::string value;
  bool is_sensitive = false;
  bool operator==(const GrpcMetadataEntry&) const = default;
};

struct GrpcSession {
  Uuid id;
  std::optional<Uuid> traffic_event_id;
  std::string service;
  std::string method;
  std::optional<std::string> authority;
  GrpcCallKind call_kind = GrpcCallKind::Unary;
  std::optional<GrpcStatusCode> status;  // none while unknown
  std::optional<std::string> status_message;
  std::vector<GrpcMetadataEntry> request_metadata;
  std::vector<GrpcMetadataEntry> response_metadata;
  std::vector<GrpcMetadataEntry> trailers;
  Timestamp started_at{};
  std::optional<Timestamp> headers_at;
  std::optional<Timestamp> first_message_at;
  std::optional<Timestamp> completed_at;
  std::optional<double> total_duration_ms;
  bool operator==(const GrpcSession&) const = default;
};

struct GrpcDecodedField {
  std::string field;
  std::string field_type;
  std::string value;
  bool operator==(const GrpcDecodedField&) const = default;
};

struct GrpcDecodedMessage {
  std::vector<GrpcDecodedField> fields;
  bool operator==(const GrpcDecodedMessage&) const = default;
};

struct GrpcMessage {
  Uuid id;
  Uuid session_id;
  GrpcDirection direction = GrpcDirection::ClientToServer;
  Timestamp timestamp{};
  std::uint32_t sequence = 0;
  storage::Body raw_protobuf;
  std::optional<GrpcDecodedMessage> decoded;  // there is no decoder: always none
  bool operator==(const GrpcMessage&) const = default;
};

// JSON forms: every key always present, in field order (desktop channel) or sorted (bridge).
template <class J>
J grpc_metadata_entry_json(const GrpcMetadataEntry& entry) {
  J out = J::object();
  out["key"] = entry.key;
  out["value"] = entry.value;
  out["is_sensitive"] = entry.is_sensitive;
  return out;
}

template <class J>
J grpc_session_json(const GrpcSession& session) {
  using namespace storage::json_detail;
  J out = J::object();
  out["id"] = session.id.to_string();
  out["traffic_event_id"] = session.traffic_event_id ? J(session.traffic_event_id->to_string()) : J(nullptr);
  out["service"] = session.service;
  out["method"] = session.method;
  out["authority"] = optional_json<J>(session.authority);
  out["call_kind"] = std::string(grpc_call_kind_name(session.call_kind));
  out["status"] = session.status ? J(std::string(serialize_grpc_status(*session.status))) : J(nullptr);
  out["status_message"] = optional_json<J>(session.status_message);
  out["request_metadata"] = list_json<J>(session.request_metadata, grpc_metadata_entry_json<J>);
  out["response_metadata"] = list_json<J>(session.response_metadata, grpc_metadata_entry_json<J>);
  out["trailers"] = list_json<J>(session.trailers, grpc_metadata_entry_json<J>);
  out["started_at"] = format_time_json(session.started_at);
  out["headers_at"] = optional_time_json<J>(session.headers_at);
  out["first_message_at"] = optional_time_json<J>(session.first_message_at);
  out["completed_at"] = optional_time_json<J>(session.completed_at);
  const auto& duration = session.total_duration_ms;
  out["total_duration_ms"] = duration && std::isfinite(*duration) ? J(*duration) : J(nullptr);
  return out;
}

template <class J>
J grpc_decoded_message_json(const GrpcDecodedMessage& decoded) {
  J out = J::object();
  out["fields"] = storage::json_detail::list_json<J>(decoded.fields, [](const GrpcDecodedField& field) {
    J item = J::object();
    item["field"] = field.field;
    item["field_type"] = field.field_type;
    item["value"] = field.value;
    return item;
  });
  return out;
}

// The message with its raw bytes; streamed, since a message may be large.
void write_grpc_message(JsonWriter& writer, const GrpcMessage& message);

}  // namespace norvanta::grpc
