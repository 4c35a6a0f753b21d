#include "websocket/relay_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace norvanta::websocket {

std::string display_relay_error(const WebSocketRelayError& error) {
  switch (error.kind) {
    case RelayErrorKind::HandshakeFailed: return "WebSocket handshake failed: " + error.text;
    case RelayErrorKind::ConnectionFailed: return "WebSocket connection failed: " + error.text;
    case RelayErrorKind::ConnectionReset: return "WebSocket connection reset: " + error.text;
    case RelayErrorKind::ProtocolError: return "WebSocket protocol error: " + error.text;
    case RelayErrorKind::TlsError: return "WebSocket TLS error: " + error.text;
    case RelayErrorKind::ClosedUnexpectedly: return "WebSocket connection closed unexpectedly: " + error.text;
    case RelayErrorKind::MessageTooLarge:
      return "WebSocket message exceeded the " + std::to_string(error.limit) + " byte capture limit";
    case RelayErrorKind::Io: return "io error: " + error.io.message();
  }
  return {};
}

bool is_unexpected_eof(const boost::system::error_code& error) {
  return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

}  // namespace norvanta::websocket
