#include "support/websocket_frames.hpp"

namespace norvanta::testing {

std::string websocket_frame(std::uint8_t first, std::string_view payload, bool masked) {
  std::string out{static_cast<char>(first)};
  const auto mask_bit = static_cast<std::uint8_t>(masked ? 0x80 : 0);
  const std::uint64_t length = payload.size();
  if (length < 126) {
    out += static_cast<char>(mask_bit | length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  constexpr std::uint8_t kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(kKey), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(payload[i]);
    out += static_cast<char>(masked ? byte ^ kKey[i % 4] : byte);
  }
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return out.append(reason);
}

}  // namespace norvanta::testing
