#pragma once
// Variable substitution: every "{{name}}" in a text is replaced by the value of the first variable
// of that name in the environment that accompanies the request.

#include "composer/model.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace norvanta::composer {

// The trimmed name of a placeholder that names no variable (or of the first placeholder when no
// environment is given).
struct MissingVariable {
  std::string name;
  bool operator==(const MissingVariable&) const = default;
};

// Scans once from left to right: the first "}}" after a "{{" closes it; the name between them is
// trimmed of Unicode white space and compared byte for byte with the variables' names; a value
// is inserted verbatim and never scanned again. An unclosed "{{" and everything after it are
// copied unchanged. A text without a complete placeholder needs no environment.
std::expected<std::string, MissingVariable> substitute_variables(std::string_view text, const Environment* environment);

}  // namespace norvanta::composer
