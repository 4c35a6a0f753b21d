#pragma once
// Lossy UTF-8 decoding: every ill-formed sequence becomes U+FFFD, one per maximal invalid subpart,
// so that captured bytes can always be shown and matched as text; and the percent-encoded form
// of such bytes for URLs.

#include <string>
#include <string_view>

namespace norvanta {

std::string utf8_lossy(std::string_view bytes);
// The length of the well-formed sequence that starts at `pos`, or 0 when it is ill-formed; then
// `invalid` is the length of the maximal subpart that one U+FFFD replaces.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos, std::size_t& invalid);
// Where a cut at or before `at` splits no sequence: `at` stepped back over at most three
// continuation bytes (at the end of the text, or where the bytes are not UTF-8, `at` itself).
std::size_t utf8_boundary_before(std::string_view bytes, std::size_t at);
bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 kept as it is, every byte of an ill-formed sequence written as "%XX" (upper-case
// hex): a URL made of arbitrary bytes becomes text that still names the same bytes.
std::string percent_encode_invalid_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace norvanta
