#pragma once
// Reads a request body as one JSON value the way the bridge's clients expect its refusals to read:
// "EOF while parsing a value at line 1 column 0", "recursion limit exceeded at line 1 column 129",
// "expected `,` or `}` at line 1 column 7" and so on. Only the first complete value is read;
// whatever follows it is not examined. Objects keep the last of repeated keys. Integers become
// unsigned or negative integers, integers beyond 64 bits and numbers with a fraction or exponent
// become reals.

#include "core/json_text.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace norvanta::bridge {

inline constexpr int kMaxJsonDepth = 128;

std::expected<Json, std::string> parse_json_body(std::string_view text);

}  // namespace norvanta::bridge
