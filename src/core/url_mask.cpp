#include "core/url_mask.hpp"

namespace norvanta {

std::string mask_url_values(std::string_view url) {
  const auto hash = url.find('#');
  const auto question = url.substr(0, hash).find('?');
  std::string out(url.substr(0, question != std::string_view::npos ? question : hash));
  if (question != std::string_view::npos) {
    std::string_view query = url.substr(question + 1, hash == std::string_view::npos ? hash : hash - question - 1);
    out += '?';
    while (true) {
      const auto amp = query.find('&');
      const std::string_view piece = query.substr(0, amp);
      if (!piece.empty()) {
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos) out += piece.substr(0, eq + 1);
        out += kMaskedUrlValue;
      }
      if (amp == std::string_view::npos) break;
      out += '&';
      query.remove_prefix(amp + 1);
    }
  }
  if (hash != std::string_view::npos) {
    out += '#';
    out += kMaskedUrlValue;
  }
  return out;
}

}  // namespace norvanta
