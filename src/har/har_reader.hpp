#pragma once
// Reading a HAR document from JSON text: a strict one-pass reader that fills the records of
// har_model.hpp directly, without building a document tree.
//
// - Keys are matched byte for byte after their escapes are resolved. A known key given twice is
//   refused ("duplicate field `url`"); any other key is skipped with its value, which only has to
//   be well-formed JSON (skipping is iterative, so nesting depth cannot exhaust the stack).
// - At a record's closing brace the first required key that did not come, in field order, is
//   refused ("missing field `time`"). Optional keys that did not come, or came as null, are absent.
// - A record may also be given positionally, as an array of all its field values in field order.
// - A response's `_error` (developer tools' failure text) is taken when it is a string, the
//   timings' `_tcp_connect` and `_tunnel_ssl` when they are numbers and `_unmeasured` when it is a
//   list of strings; each is skipped otherwise and is not part of the positional form.
// - Integers are written without fraction or exponent; a float accepts any number.
// - `cache` accepts any object and the empty array.
// - A leading byte-order mark is ignored (HAR 1.2 asks readers to); only JSON white space may
//   surround the document.
// Every error ends with " at line {line} column {column}", where the column counts the bytes read
// on that line.

#include "har/har_model.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace norvanta::har {

struct HarReadError {
  std::string message;  // such as "missing field `ssl`" or "expected `,` or `}`"
  std::size_t line = 1;
  std::size_t column = 0;

  // "{message} at line {line} column {column}"
  std::string text() const;
  bool operator==(const HarReadError&) const = default;
};

std::expected<HarFile, HarReadError> har_file_from_json(std::string_view text);

}  // namespace norvanta::har
