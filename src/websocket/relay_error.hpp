#pragma once
// What can end a WebSocket relay, with the fixed display texts that become the recorded failure
// of the connection, and the test for "the peer closed its stream".

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace norvanta::websocket {

enum class RelayErrorKind {
  HandshakeFailed,     // "WebSocket handshake failed: {}"
  ConnectionFailed,    // "WebSocket connection failed: {}"
  ConnectionReset,     // "WebSocket connection reset: {}"
  ProtocolError,       // "WebSocket protocol error: {}"
  TlsError,            // "WebSocket TLS error: {}"
  ClosedUnexpectedly,  // "WebSocket connection closed unexpectedly: {}"
  MessageTooLarge,     // "WebSocket message exceeded the {limit} byte capture limit"
  Io,                  // "io error: {system text}"
};

struct WebSocketRelayError {
  RelayErrorKind kind;
  std::string text;                // the carried text of the text-carrying kinds
  std::uint64_t limit = 0;         // MessageTooLarge
  boost::system::error_code io;    // Io

  static WebSocketRelayError protocol(std::string text) {
    return {RelayErrorKind::ProtocolError, std::move(text), 0, {}};
  }
  static WebSocketRelayError too_large(std::uint64_t limit) { return {RelayErrorKind::MessageTooLarge, {}, limit, {}}; }
  static WebSocketRelayError io_error(boost::system::error_code error) { return {RelayErrorKind::Io, {}, 0, error}; }
  static WebSocketRelayError closed_unexpectedly(std::string text) {
    return {RelayErrorKind::ClosedUnexpectedly, std::move(text), 0, {}};
  }
};

std::string display_relay_error(const WebSocketRelayError& error);

// True for the error a stream reports when it ended before the bytes a read needed had arrived
// (plain end of stream, or a TLS stream cut without close_notify).
bool is_unexpected_eof(const boost::system::error_code& error);

}  // namespace norvanta::websocket
