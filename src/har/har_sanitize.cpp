// The credential names of a sanitised HAR export, and the rewriting of a URL's query.

#include "har/har_sanitize.hpp"

#include "core/hex.hpp"
#include "core/text.hpp"

#include <array>

namespace norvanta::har {
namespace {

constexpr std::array<std::string_view, 7> kCredentialWords = {"token",   "secret", "password", "session",
                                                              "api-key", "apikey", "auth"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool names_a_credential(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (auto word : kCredentialWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

bool is_sensitive_header_name(std::string_view name) {
  return equals_ignore_ascii_case(name, "cookie") || equals_ignore_ascii_case(name, "set-cookie") ||
         names_a_credential(name);
}

bool is_sensitive_query_name(std::string_view name) { return names_a_credential(percent_decode(name)); }

std::string url_with_sensitive_query_values_redacted(std::string_view url) {
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return std::string(url);
  const auto hash = url.find('#', mark);
  const std::string_view query = url.substr(mark + 1, hash == std::string_view::npos ? std::string_view::npos : hash - mark - 1);
  std::string out(url.substr(0, mark + 1));
  std::size_t start = 0;
  while (true) {
    const auto amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && is_sensitive_query_name(piece.substr(0, equals))) {
      out += piece.substr(0, equals + 1);
      out += kRedacted;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace norvanta::har
