#include "core/http_token.hpp"

#include <algorithm>

namespace norvanta {

bool is_http_token_char(unsigned char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return alnum || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_http_token(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_http_token_char(static_cast<unsigned char>(c)); });
}

}  // namespace norvanta
