#include "websocket/connection.hpp"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace norvanta::websocket {

namespace {

constexpr std::string_view kNoCloseHandshake = "the connection closed without a WebSocket close handshake";

void send_message(std::uint64_t size, storage::Body body, const RelayCaptureContext& context,
                  storage::WsDirection direction, storage::WsFrameType type, std::optional<std::string> error) {
  storage::WsMessage message;
  message.id = Uuid::random_v4();
  message.connection_id = context.connection_id;
  message.direction = direction;
  message.timestamp = now_utc();
  message.frame_type = type;
  message.size_bytes = size;
  message.body = std::move(body);
  message.error = std::move(error);
  context.sink->record_capture_event(engine::WebSocketMessage{context.connection_id, std::move(message)});
}

}  // namespace

DirectionAssembly direction_assembly(const std::expected<DeflateAgreement, std::string>& compression,
                                     storage::WsDirection direction, std::uint64_t capture_limit) {
  std::expected<DeflateParameters, std::string> parameters;
  if (!compression) parameters = std::unexpected(compression.error());
  else if (direction == storage::WsDirection::ClientToServer) parameters = compression->client_to_server;
  else parameters = compression->server_to_client;
  return DirectionAssembly{std::nullopt, DirectionInflater(std::move(parameters), capture_limit)};
}

void build_websocket_message_event(Bytes payload, const RelayCaptureContext& context, storage::WsDirection direction,
                                   storage::WsFrameType type, std::optional<std::string> error) {
  const auto size = payload.size();
  auto body = payload.empty() ? storage::Body::empty() : storage::Body::loaded(std::move(payload));
  send_message(size, std::move(body), context, direction, type, std::move(error));
}

void build_oversized_message_event(std::uint64_t size, const RelayCaptureContext& context,
                                   storage::WsDirection direction, storage::WsFrameType type,
                                   std::optional<std::string> error) {
  auto reason = fmt::format("Message exceeds capture limit ({} bytes).", context.capture_limit);
  send_message(size, storage::Body::unavailable(std::move(reason)), context, direction, type, std::move(error));
}

bool carries_compressed_payload(const WsFrame& frame, const DirectionAssembly& assembly) {
  switch (frame.kind) {
    case WsFrameKind::Text:
    case WsFrameKind::Binary: return frame.rsv1;
    case WsFrameKind::Continuation: return assembly.slot && assembly.slot->compressed;
    default: return false;  // control frames are never compressed
  }
}

namespace {

// The payload size of a frame, held or not.
std::uint64_t payload_size(const WsFrame& frame) {
  return frame.unheld_payload_size.value_or(frame.payload.size());
}

// Records one message: with its payload, or by its size alone when it is over the limit.
void record_message(Bytes payload, std::uint64_t size, bool over_limit, const RelayCaptureContext& context,
                    storage::WsDirection direction, storage::WsFrameType type,
                    std::optional<std::string> error = std::nullopt) {
  if (over_limit) build_oversized_message_event(size, context, direction, type, std::move(error));
  else build_websocket_message_event(std::move(payload), context, direction, type, std::move(error));
}

// Records a whole data message: as it travelled, or, when it was compressed, inflated; one that
// cannot be inflated keeps its compressed bytes and says why.
void record_data_message(FragmentedMessage message, DirectionInflater& inflater, const RelayCaptureContext& context,
                         storage::WsDirection direction) {
  if (!message.compressed) {
    record_message(std::move(message.payload), message.size, message.over_limit, context, direction, message.type);
    return;
  }
  auto inflated = inflater.finish();
  if (inflated) {
    record_message(std::move(inflated->bytes), inflated->size, inflated->over_limit, context, direction, message.type);
  } else {
    record_message(std::move(message.payload), message.size, message.over_limit, context, direction, message.type,
                   std::move(inflated.error()));
  }
}

}  // namespace

std::expected<std::optional<CloseDetails>, WebSocketRelayError> assemble_websocket_message(
    WsFrame frame, storage::WsDirection direction, const RelayCaptureContext& context, DirectionAssembly& assembly) {
  using storage::WsFrameType;
  auto& slot = assembly.slot;
  const auto size = payload_size(frame);
  const bool unheld = frame.unheld_payload_size.has_value();
  switch (frame.kind) {
    case WsFrameKind::Continuation: {
      if (!slot) {
        return std::unexpected(
            WebSocketRelayError::protocol("received a continuation frame with no fragmented message in progress"));
      }
      if (slot->compressed) assembly.inflater.add(frame.payload);
      slot->size += size;
      if (!slot->over_limit && (unheld || slot->size > context.capture_limit)) {
        // Past the limit the message is still relayed whole; only its size is kept from now on.
        slot->over_limit = true;
        Bytes().swap(slot->payload);
      }
      if (!slot->over_limit) slot->payload.insert(slot->payload.end(), frame.payload.begin(), frame.payload.end());
      if (frame.fin) {
        auto message = std::move(*slot);
        slot.reset();
        record_data_message(std::move(message), assembly.inflater, context, direction);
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
      if (frame.rsv1) assembly.inflater.add(frame.payload);
      FragmentedMessage message{std::move(frame.payload), type, size, unheld, frame.rsv1};
      if (frame.fin) record_data_message(std::move(message), assembly.inflater, context, direction);
      else slot = std::move(message);
      return std::nullopt;
    }
    case WsFrameKind::Close: {
      // A close payload over the limit breaks the protocol's own bound; it is relayed all the same.
      auto details = unheld ? CloseDetails{} : parse_close_payload(frame.payload);
      record_message(std::move(frame.payload), size, unheld, context, direction, WsFrameType::Close);
      return details;
    }
    case WsFrameKind::Ping:
      record_message(std::move(frame.payload), size, unheld, context, direction, WsFrameType::Ping);
      return std::nullopt;
    case WsFrameKind::Pong:
      record_message(std::move(frame.payload), size, unheld, context, direction, WsFrameType::Pong);
      return std::nullopt;
    case WsFrameKind::Reserved: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> negotiated_protocol(const std::vector<storage::Header>& response_headers) {
  for (const auto& header : response_headers) {
    if (!boost::beast::iequals(header.name, "sec-websocket-protocol")) continue;
    std::string_view value = header.value;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

SideEnded side_ended_by(const WebSocketRelayError& error) {
  if (error.kind == RelayErrorKind::Io && is_unexpected_eof(error.io)) return SideEnded{};
  return SideEnded{display_relay_error(error)};
}

std::string relay_write_failure(bool from_client, const boost::system::error_code& error) {
  return std::string(from_client ? "failed to relay a client frame upstream: "
                                 : "failed to relay a server frame to the client: ") +
         error.message();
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
