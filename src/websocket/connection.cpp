#include "websocket/connection.hpp"

#include <cctype>

namespace norvanta::websocket {

namespace {

constexpr std::string_view kNoCloseHandshake = "the connection closed without a WebSocket close handshake";

bool is_sec_websocket_protocol(std::string_view name) {
  constexpr std::string_view wanted = "sec-websocket-protocol";
  if (name.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i]) return false;
  }
  return true;
}

}  // namespace

void build_websocket_message_event(Bytes payload, const RelayCaptureContext& context, storage::WsDirection direction,
                                   storage::WsFrameType type) {
  storage::WsMessage message;
  message.id = Uuid::random_v4();
  message.connection_id = context.connection_id;
  message.direction = direction;
  message.timestamp = now_utc();
  message.frame_type = type;
  message.size_bytes = payload.size();
  message.body = payload.empty() ? storage::Body::empty() : storage::Body::loaded(std::move(payload));
  context.sink->record_capture_event(engine::WebSocketMessage{context.connection_id, std::move(message)});
}

std::expected<std::optional<CloseDetails>, WebSocketRelayError> assemble_websocket_message(
    WsFrame frame, storage::WsDirection direction, const RelayCaptureContext& context,
    std::optional<FragmentedMessage>& slot) {
  using storage::WsFrameType;
  switch (frame.kind) {
    case WsFrameKind::Continuation: {
      if (!slot) {
        return std::unexpected(
            WebSocketRelayError::protocol("received a continuation frame with no fragmented message in progress"));
      }
      if (slot->payload.size() + frame.payload.size() > context.capture_limit) {
        slot.reset();
        return std::unexpected(WebSocketRelayError::too_large(context.capture_limit));
      }
      slot->payload.insert(slot->payload.end(), frame.payload.begin(), frame.payload.end());
      if (frame.fin) {
        auto message = std::move(*slot);
        slot.reset();
        build_websocket_message_event(std::move(message.payload), context, direction, message.type);
      }
      return std::nullopt;
    }
    case WsFrameKind::Text:
    case WsFrameKind::Binary: {
      if (slot) {
        return std::unexpected(WebSocketRelayError::protocol(
            "received a new data frame while a fragmented message was still in progress"));
      }
      auto type = frame.kind == WsFrameKind::Text ? WsFrameType::Text : WsFrameType::Binary;
      if (frame.fin) build_websocket_message_event(std::move(frame.payload), context, direction, type);
      else slot = FragmentedMessage{std::move(frame.payload), type};
      return std::nullopt;
    }
    case WsFrameKind::Close: {
      auto details = parse_close_payload(frame.payload);
      build_websocket_message_event(std::move(frame.payload), context, direction, WsFrameType::Close);
      return details;
    }
    case WsFrameKind::Ping:
      build_websocket_message_event(std::move(frame.payload), context, direction, WsFrameType::Ping);
      return std::nullopt;
    case WsFrameKind::Pong:
      build_websocket_message_event(std::move(frame.payload), context, direction, WsFrameType::Pong);
      return std::nullopt;
    case WsFrameKind::Reserved: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> negotiated_protocol(const std::vector<storage::Header>& response_headers) {
  for (const auto& header : response_headers) {
    if (!is_sec_websocket_protocol(header.name)) continue;
    std::string_view value = header.value;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

engine::CaptureEvent relay_end_event(const RelayState& state, const SideEnded& end) {
  const auto& id = state.capture.connection_id;
  if (end.failure) return engine::WebSocketFailed{id, *end.failure, now_utc()};
  if (state.first_close) {
    return engine::WebSocketClosed{id, state.first_close->code, state.first_close->reason, state.first_close->initiator,
                                   now_utc()};
  }
  return engine::WebSocketFailed{
      id, display_relay_error(WebSocketRelayError::closed_unexpectedly(std::string(kNoCloseHandshake))), now_utc()};
}

}  // namespace norvanta::websocket
