#pragma once
// Reads a request body as one JSON value the way the bridge's clients expect its refusals to read:
// "EOF while parsing a value at line 1 column 0", "recursion limit exceeded at line 1 column 129",
// "expected `,` or `}` at line 1 column 7" and so on. Only the first complete value is read;
// whatever follows it is not examined. Objects keep the last of repeated keys. Integers become
// unsigned or negative integers, integers beyond 64 bits and numbers with a fraction or exponent
// become reals.

#include "core/json_shape.hpp"
#include "core/json_text.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace norvanta::bridge {

inline constexpr int kMaxJsonDepth = 128;

// `members` gives the shapes of a command's arguments (core/json_shape.hpp), by key in an object
// body and by position in an array body: each is checked while it is read, and what its reader
// would refuse is kept only as far as the refusal needs (an empty container of the kind found, or
// a sequence's first element that does not fit), so that no argument costs more than its own
// reading. A bytes argument's array of integers 0..255 is read straight into one binary value, not
// a value per byte. The syntax of the whole value is still checked, so every parse refusal and
// every reader's refusal text stay those of the plain reading.
std::expected<Json, std::string> parse_json_body(std::string_view text, std::span<const JsonMemberShape> members = {});

}  // namespace norvanta::bridge
