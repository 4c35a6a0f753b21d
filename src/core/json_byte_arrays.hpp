#pragma once
// Reading a command call whose arguments may carry bytes (a descriptor file as numbers 0..255)
// without building a JSON value per byte: the arrays of numbers 0..255 that are members of one
// object are read straight into binary values, which the argument readers take as bytes.

#include "core/json_text.hpp"

#include <span>
#include <string>
#include <string_view>

namespace norvanta {

// Parses `text` as `Json::parse` without exceptions does (a discarded value when it is not JSON),
// except that where the top-level object's member `container` is an object, each of its members
// that is a non-empty array of integers 0..255 (and nothing else) becomes one binary value.
Json parse_json_with_byte_arrays(std::string_view text, std::string_view container);

// Turns back into arrays of numbers the binary members of `object` whose keys `keep` does not
// name, so that only arguments declared as bytes stay binary.
void unread_byte_arrays(Json& object, std::span<const std::string> keep);

}  // namespace norvanta
