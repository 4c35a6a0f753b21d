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
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::bridge {

inline constexpr int kMaxJsonDepth = 128;

// Why a body was not read: its text is not JSON (the parser's message with the line and column of
// the fault), or an argument in it is one its reader refuses (the reader's text). `Unsettled` is
// only given for a prefix that shows neither yet.
struct JsonBodyFault {
  enum class Kind { Syntax, Argument, Unsettled };
  Kind kind = Kind::Syntax;
  std::string text;
};

// With `args`, the shape of a command's argument record (core/json_shape.hpp), each argument is
// read against its shape: what its reader would refuse is never built, and the reading ends at
// the first element its reader refuses, with the reader's text and without reading further. A
// sequence refuses its first element that does not fit; a container where no container fits is
// refused on sight; a record's member of another key is checked and dropped; a record's scalar
// member that does not fit is kept, so that the record's reader judges its members in its own
// order. A bytes argument's array of integers 0..255 is read straight into one binary value, not
// a value per byte. A list bounded by its shape is refused at its first entry past the limit,
// with the sentence that names it (its readers take any length). Otherwise, within a value whose
// shape defers its refusals to the command, nothing ends the reading: what its reader would refuse
// is kept for it in the smallest form that the reader refuses in the same words.
std::expected<Json, JsonBodyFault> parse_json_body(std::string_view text, const JsonShape* args = nullptr);

// The body's syntax alone, nothing built: for commands that take no arguments.
std::expected<void, JsonBodyFault> check_json_body(std::string_view text);

// The refusal a body's first bytes already show (an argument its reader refuses, whatever
// follows), so that a body can be answered before the rest of it arrives.
std::optional<std::string> refusal_in_prefix(std::string_view prefix, const JsonShape& args);

}  // namespace norvanta::bridge
