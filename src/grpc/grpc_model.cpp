#include "grpc/grpc_model.hpp"

#include "core/text.hpp"

#include <array>

namespace norvanta::grpc {
namespace {

struct StatusTexts {
  std::string_view stored;
  std::string_view json;
};

// Indexed by code number.
constexpr std::array<StatusTexts, 17> kStatusTexts{{
    {"OK", "Ok"},
    {"CANCELLED", "Cancelled"},
    {"UNKNOWN", "Unknown"},
    {"INVALID_ARGUMENT", "InvalidArgument"},
    {"DEADLINE_EXCEEDED", "DeadlineExceeded"},
    {"NOT_FOUND", "NotFound"},
    {"ALREADY_EXISTS", "AlreadyExists"},
    {"PERMISSION_DENIED", "PermissionDenied"},
    {"RESOURCE_EXHAUSTED", "ResourceExhausted"},
    {"FAILED_PRECONDITION", "FailedPrecondition"},
    {"ABORTED", "Aborted"},
    {"OUT_OF_RANGE", "OutOfRange"},
    {"UNIMPLEMENTED", "Unimplemented"},
    {"INTERNAL", "Internal"},
    {"UNAVAILABLE", "Unavailable"},
    {"DATA_LOSS", "DataLoss"},
    {"UNAUTHENTICATED", "Unauthenticated"},
}};

}  // namespace

std::string_view grpc_call_kind_name(GrpcCallKind kind) {
  switch (kind) {
    case GrpcCallKind::ServerStreaming: return "SERVER_STREAMING";
    case GrpcCallKind::ClientStreaming: return "CLIENT_STREAMING";
    case GrpcCallKind::BidiStreaming: return "BIDI_STREAMING";
    case GrpcCallKind::Unary: break;
  }
  return "UNARY";
}

std::string_view grpc_direction_name(GrpcDirection direction) {
  return direction == GrpcDirection::ServerToClient ? "SERVER_TO_CLIENT" : "CLIENT_TO_SERVER";
}

std::string_view grpc_status_stored_name(GrpcStatusCode code) {
  return kStatusTexts[static_cast<std::size_t>(code)].stored;
}

std::string_view serialize_grpc_status(GrpcStatusCode code) { return kStatusTexts[static_cast<std::size_t>(code)].json; }

std::optional<GrpcStatusCode> parse_grpc_status_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t code = 0; code < kStatusTexts.size(); ++code)
    if (equals_ignore_ascii_case(kStatusTexts[code].stored, text)) return static_cast<GrpcStatusCode>(code);
  return std::nullopt;
}

GrpcCallKind parse_grpc_call_kind(std::string_view text) {
  if (text == "SERVER_STREAMING") return GrpcCallKind::ServerStreaming;
  if (text == "CLIENT_STREAMING") return GrpcCallKind::ClientStreaming;
  if (text == "BIDI_STREAMING") return GrpcCallKind::BidiStreaming;
  return GrpcCallKind::Unary;
}

GrpcDirection parse_grpc_direction(std::string_view text) {
  return text == "SERVER_TO_CLIENT" ? GrpcDirection::ServerToClient : GrpcDirection::ClientToServer;
}

void write_grpc_message(JsonWriter& writer, const GrpcMessage& message) {
  writer.object([&](ObjectWriter& out) {
    out.member("id", message.id.to_string());
    out.member("session_id", message.session_id.to_string());
    out.member("direction", grpc_direction_name(message.direction));
    out.member("timestamp", format_time_json(message.timestamp));
    out.member("sequence", message.sequence);
    out.member("raw_protobuf", [&](JsonWriter& w) { storage::write_body(w, message.raw_protobuf); });
    out.member("decoded", [&](JsonWriter& w) {
      if (message.decoded) w.tree(grpc_decoded_message_json<OrderedJson>(*message.decoded));
      else w.null();
    });
  });
}

}  // namespace norvanta::grpc
