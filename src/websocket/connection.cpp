#include "websocket/connection.hpp"

#include <boost/beast/core/string.hpp>

namespace norvanta::websocket {

namespace {

constexpr std::string_view kNoCloseHandshake = "the connection closed without a WebSocket close handshake";

}  // namespace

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
  const auto& id = state.recorder->capture().connection_id;
  if (end.failure) return engine::WebSocketFailed{id, *end.failure, now_utc()};
  if (state.first_close) {
    return engine::WebSocketClosed{id, state.first_close->code, state.first_close->reason, state.first_close->initiator,
                                   now_utc()};
  }
  return engine::WebSocketFailed{
      id, display_relay_error(WebSocketRelayError::closed_unexpectedly(std::string(kNoCloseHandshake))), now_utc()};
}

}  // namespace norvanta::websocket
