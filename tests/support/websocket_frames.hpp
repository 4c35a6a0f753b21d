#pragma once
// Builds WebSocket frames byte by byte for tests that play a client or a server: any payload
// length (7-bit, 16-bit and 64-bit forms), masked as a client must send them or plain as a server
// does.

#include <cstdint>
#include <string>
#include <string_view>

namespace norvanta::testing {

// `first` is the frame's first byte: FIN bit and opcode (0x81 a final text frame, 0x88 a close).
std::string websocket_frame(std::uint8_t first, std::string_view payload, bool masked);

inline std::string client_frame(std::uint8_t first, std::string_view payload) {
  return websocket_frame(first, payload, true);
}
inline std::string server_frame(std::uint8_t first, std::string_view payload) {
  return websocket_frame(first, payload, false);
}

// A close frame's payload: the status code in network order, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason);

}  // namespace norvanta::testing
