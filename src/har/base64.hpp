#pragma once
// Base64 (RFC 4648, standard alphabet) as HAR content carries it: the encoder pads with "=" and
// writes no line breaks; the decoder drops carriage returns and line feeds, takes groups of four,
// does not require the closing "=" signs and ignores bits left over after the last byte. Any other
// character outside the alphabet (a space, the URL-safe "-" and "_") or a last group of one
// character fails the whole decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::har {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or none when the text is not Base64 by the rules above.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace norvanta::har
