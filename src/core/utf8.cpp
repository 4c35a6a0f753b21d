#include "core/utf8.hpp"

namespace norvanta {

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos, std::size_t& invalid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  invalid = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) {
      invalid = i;
      return 0;
    }
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      invalid = i;
      return 0;
    }
  }
  return need + 1;
}

std::size_t utf8_boundary_before(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return at;
  std::size_t start = at;
  while (start > 0 && at - start < 3 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
  return (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80 ? at : start;
}

namespace {

// Copies the valid sequences of `bytes` and hands each maximal invalid subpart to `replace`.
template <class Replace>
std::string copy_replacing_invalid(std::string_view bytes, Replace replace) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t length = utf8_sequence_length(bytes, pos, invalid);
    if (length > 0) {
      out.append(bytes.substr(pos, length));
      pos += length;
    } else {
      replace(out, bytes.substr(pos, invalid));
      pos += invalid;
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  return copy_replacing_invalid(bytes, [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

std::string percent_encode_invalid_utf8(std::string_view bytes) {
  return copy_replacing_invalid(bytes, [](std::string& out, std::string_view invalid) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    for (char c : invalid) {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  });
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t invalid = 0;
    const std::size_t length = utf8_sequence_length(bytes, pos, invalid);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace norvanta
