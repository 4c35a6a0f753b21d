#include "storage/websocket_model.hpp"

#include <array>

namespace norvanta::storage {
namespace {

// Names in declaration order of each enumeration.
constexpr std::array<std::string_view, 4> kStatusNames{"CONNECTING", "OPEN", "CLOSED", "FAILED"};
constexpr std::array<std::string_view, 3> kInitiatorNames{"CLIENT", "SERVER", "UNKNOWN"};
constexpr std::array<std::string_view, 2> kDirectionNames{"CLIENT_TO_SERVER", "SERVER_TO_CLIENT"};
constexpr std::array<std::string_view, 6> kFrameTypeNames{"TEXT", "BINARY", "PING", "PONG", "CLOSE",
                                                          "CONTINUATION"};

template <class Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view ws_connection_status_name(WsConnectionStatus status) {
  return kStatusNames[static_cast<std::size_t>(status)];
}
std::string_view ws_close_initiator_name(WsCloseInitiator initiator) {
  return kInitiatorNames[static_cast<std::size_t>(initiator)];
}
std::string_view ws_direction_name(WsDirection direction) {
  return kDirectionNames[static_cast<std::size_t>(direction)];
}
std::string_view ws_frame_type_name(WsFrameType type) { return kFrameTypeNames[static_cast<std::size_t>(type)]; }

std::optional<WsConnectionStatus> parse_ws_connection_status(std::string_view text) {
  return parse_name<WsConnectionStatus>(kStatusNames, text);
}
std::optional<WsCloseInitiator> parse_ws_close_initiator(std::string_view text) {
  return parse_name<WsCloseInitiator>(kInitiatorNames, text);
}
std::optional<WsDirection> parse_ws_direction(std::string_view text) {
  return parse_name<WsDirection>(kDirectionNames, text);
}
std::optional<WsFrameType> parse_ws_frame_type(std::string_view text) {
  return parse_name<WsFrameType>(kFrameTypeNames, text);
}

void write_ws_message(JsonWriter& writer, const WsMessage& message) {
  writer.object([&](ObjectWriter& out) {
    out.member("id", message.id.to_string());
    out.member("connection_id", message.connection_id.to_string());
    out.member("direction", ws_direction_name(message.direction));
    out.member("timestamp", format_time_json(message.timestamp));
    out.member("frame_type", ws_frame_type_name(message.frame_type));
    out.member("size_bytes", message.size_bytes);
    out.member("body", [&](JsonWriter& w) { write_body(w, message.body); });
    out.member("error", message.error);
  });
}

}  // namespace norvanta::storage
