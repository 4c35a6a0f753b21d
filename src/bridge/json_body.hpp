#pragma once
// Reads a request body as one JSON value the way the bridge's clients expect its refusals to read:
// "EOF while parsing a value at line 1 column 0", "recursion limit exceeded at line 1 column 129",
// "expected `,` or `}` at line 1 column 7" and so on. Only the first complete value is read;
// whatever follows it is not examined. Objects keep the last of repeated keys. Integers become
// unsigned or negative integers, integers beyond 64 bits and numbers with a fraction or exponent
// become reals.

#include "core/json_text.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace norvanta::bridge {

inline constexpr int kMaxJsonDepth = 128;

// `byte_members` names top-level members that carry bytes (a command's byte arguments): an array of
// theirs holding only integers 0..255 is read straight into one binary value, not a value per
// byte. Any other form of theirs is read as usual, so the value read and every refusal text stay
// those of the plain reading.
std::expected<Json, std::string> parse_json_body(std::string_view text,
                                                 std::span<const std::string> byte_members = {});

}  // namespace norvanta::bridge
