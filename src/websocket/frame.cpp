#include "websocket/frame.hpp"

#include "core/utf8.hpp"

namespace norvanta::websocket {

WsFrameKind frame_kind_of(std::uint8_t opcode) {
  switch (opcode) {
    case 0: return WsFrameKind::Continuation;
    case 1: return WsFrameKind::Text;
    case 2: return WsFrameKind::Binary;
    case 8: return WsFrameKind::Close;
    case 9: return WsFrameKind::Ping;
    case 10: return WsFrameKind::Pong;
    default: return WsFrameKind::Reserved;
  }
}

DecodeResult decode_frame(std::span<const std::uint8_t> bytes, std::uint64_t max_payload) {
  if (bytes.size() < 2) return NeedMoreBytes{};
  bool masked = (bytes[1] & 0x80) != 0;
  std::uint64_t length = bytes[1] & 0x7f;
  std::size_t header = 2;
  if (length == 126) {
    if (bytes.size() < 4) return NeedMoreBytes{};
    length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    header = 4;
  } else if (length == 127) {
    if (bytes.size() < 10) return NeedMoreBytes{};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | bytes[i];
    header = 10;
  }
  std::size_t key_at = header;
  if (masked) header += 4;
  if (bytes.size() < header) return NeedMoreBytes{};

  DecodedFrame out;
  out.frame.fin = (bytes[0] & 0x80) != 0;
  out.frame.rsv1 = (bytes[0] & 0x40) != 0;
  out.frame.opcode = bytes[0] & 0x0f;
  out.frame.kind = frame_kind_of(out.frame.opcode);
  if (masked) out.frame.mask_key = std::array{bytes[key_at], bytes[key_at + 1], bytes[key_at + 2], bytes[key_at + 3]};
  if (length > max_payload) {
    out.consumed = header;
    out.frame.raw.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header));
    out.frame.unheld_payload_size = length;
    return out;
  }
  if (bytes.size() - header < length) return NeedMoreBytes{};

  auto total = header + static_cast<std::size_t>(length);
  out.consumed = total;
  out.frame.raw.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
  out.frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header), bytes.begin() + static_cast<std::ptrdiff_t>(total));
  PayloadUnmasker(out.frame.mask_key).apply(out.frame.payload);
  return out;
}

CloseDetails parse_close_payload(std::span<const std::uint8_t> payload) {
  CloseDetails out;
  if (payload.size() < 2) return out;
  out.code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (payload.size() > 2) {
    std::string_view rest(reinterpret_cast<const char*>(payload.data() + 2), payload.size() - 2);
    if (is_valid_utf8(rest)) out.reason = std::string(rest);
  }
  return out;
}

}  // namespace norvanta::websocket
