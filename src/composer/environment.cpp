// Variable substitution.

#include "composer/environment.hpp"

#include "core/text.hpp"

namespace norvanta::composer {

std::expected<std::string, MissingVariable> substitute_variables(std::string_view text, const Environment* environment) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  while (true) {
    const std::size_t open = text.find("{{", cursor);
    if (open == std::string_view::npos) break;
    out.append(text.substr(cursor, open - cursor));
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      cursor = open;
      break;
    }
    const std::string_view name = trim_white_space(text.substr(open + 2, close - open - 2));
    const EnvironmentVariable* found = nullptr;
    if (environment != nullptr) {
      for (const auto& variable : environment->variables) {
        if (variable.name == name) {
          found = &variable;
          break;
        }
      }
    }
    if (found == nullptr) return std::unexpected(MissingVariable{std::string(name)});
    out.append(found->value);
    cursor = close + 2;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace norvanta::composer
