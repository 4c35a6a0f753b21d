#include "core/sensitive_header.hpp"

#include <string>

namespace norvanta {

bool is_sensitive_header(std::string_view name) {
  std::string lowered(name);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered == "cookie" || lowered == "set-cookie" || lowered == "authorization" ||
         lowered.find("api-key") != std::string::npos || lowered.find("apikey") != std::string::npos;
}

}  // namespace norvanta
