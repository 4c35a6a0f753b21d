#pragma once
// The WebSocket records: one `WsConnection` per relayed connection, one `WsMessage` per message,
// `WsCloseInfo` for the closing handshake, and their enumerations (stored and written as their
// upper-case names).
//
// They sit beside the traffic records because the capture sink writes them and the capture events
// carry them. Storage: storage/websocket_storage.hpp.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_json.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::storage {

enum class WsConnectionStatus { Connecting, Open, Closed, Failed };
enum class WsCloseInitiator { Client, Server, Unknown };
enum class WsDirection { ClientToServer, ServerToClient };
enum class WsFrameType { Text, Binary, Ping, Pong, Close, Continuation };

std::string_view ws_connection_status_name(WsConnectionStatus status);
std::string_view ws_close_initiator_name(WsCloseInitiator initiator);
std::string_view ws_direction_name(WsDirection direction);
std::string_view ws_frame_type_name(WsFrameType type);
std::optional<WsConnectionStatus> parse_ws_connection_status(std::string_view text);
std::optional<WsCloseInitiator> parse_ws_close_initiator(std::string_view text);
std::optional<WsDirection> parse_ws_direction(std::string_view text);
std::optional<WsFrameType> parse_ws_frame_type(std::string_view text);

struct WsCloseInfo {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  WsCloseInitiator initiator = WsCloseInitiator::Unknown;
  bool operator==(const WsCloseInfo&) const = default;
};

struct WsConnection {
  Uuid id;
  Uuid traffic_event_id;
  std::string url;
  std::string host;
  std::uint16_t port = 0;
  std::string scheme;
  std::optional<std::string> protocol;  // negotiated subprotocol
  Timestamp handshake_at{};
  std::optional<Timestamp> connected_at;
  std::optional<Timestamp> disconnected_at;
  WsConnectionStatus status = WsConnectionStatus::Connecting;
  std::optional<WsCloseInfo> close_info;
  std::uint64_t message_count = 0;
  std::uint64_t bytes_sent = 0;      // CLIENT_TO_SERVER sizes
  std::uint64_t bytes_received = 0;  // SERVER_TO_CLIENT sizes
  std::optional<std::string> error;  // why it failed, when it did
  bool operator==(const WsConnection&) const = default;
};

struct WsMessage {
  Uuid id;
  Uuid connection_id;
  WsDirection direction = WsDirection::ClientToServer;
  Timestamp timestamp{};
  WsFrameType frame_type = WsFrameType::Text;
  std::uint64_t size_bytes = 0;
  Body body;
  // Why the body is not the message as the application sent it (a compressed message that could
  // not be inflated keeps its compressed bytes); none otherwise.
  std::optional<std::string> error;
  bool operator==(const WsMessage&) const = default;
};

}  // namespace norvanta::storage

namespace norvanta::storage {

// JSON forms in field order (desktop channel) or sorted (bridge), as for the traffic records.
template <class J>
J ws_close_info_json(const WsCloseInfo& info) {
  J out = J::object();
  out["code"] = info.code ? J(*info.code) : J(nullptr);
  out["reason"] = json_detail::optional_json<J>(info.reason);
  out["initiator"] = std::string(ws_close_initiator_name(info.initiator));
  return out;
}

template <class J>
J ws_connection_json(const WsConnection& connection) {
  using namespace json_detail;
  J out = J::object();
  out["id"] = connection.id.to_string();
  out["traffic_event_id"] = connection.traffic_event_id.to_string();
  out["url"] = connection.url;
  out["host"] = connection.host;
  out["port"] = connection.port;
  out["scheme"] = connection.scheme;
  out["protocol"] = optional_json<J>(connection.protocol);
  out["handshake_at"] = format_time_json(connection.handshake_at);
  out["connected_at"] = optional_time_json<J>(connection.connected_at);
  out["disconnected_at"] = optional_time_json<J>(connection.disconnected_at);
  out["status"] = std::string(ws_connection_status_name(connection.status));
  out["close_info"] = connection.close_info ? ws_close_info_json<J>(*connection.close_info) : J(nullptr);
  out["message_count"] = connection.message_count;
  out["bytes_sent"] = connection.bytes_sent;
  out["bytes_received"] = connection.bytes_received;
  out["error"] = optional_json<J>(connection.error);
  return out;
}

// The message with its body; streamed, since a message may carry up to the capture limit.
void write_ws_message(JsonWriter& writer, const WsMessage& message);

}  // namespace norvanta::storage
