#pragma once
// Hiding the values of chosen keys in a JSON text without rewriting the rest: the text is scanned
// (not parsed into a tree, so nesting depth costs no stack), and only the byte ranges of the
// values to hide are replaced; spacing, member order, number forms and escapes stay as written.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::har {

// Decides by a member's key, its escapes undone (an escape of a code point beyond ASCII is read as
// a byte that no ASCII word matches), whether the member's value is hidden.
using JsonKeyPredicate = std::function<bool(std::string_view key)>;

// `text` with the value of every member whose key `hide` accepts, at any depth, replaced by the
// JSON string `replacement` (a whole object or array included, and members inside it not looked
// at again). None when `text` is not one JSON value (RFC 8259), surrounding white space allowed.
// The text is read as lenient readers read it, so that what a program takes as JSON is hidden
// too: a leading byte order mark (U+FEFF in UTF-8) and raw control characters inside strings are
// accepted, and kept as they are.
std::optional<std::string> json_with_values_replaced(std::string_view text, const JsonKeyPredicate& hide,
                                                     std::string_view replacement);

}  // namespace norvanta::har
