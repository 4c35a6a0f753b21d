#include "storage/url_search_index.hpp"

#include "core/utf8.hpp"

#include <vector>

namespace norvanta::storage {
namespace {

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// One run as an FTS5 string: in double quotes, a quote doubled, ASCII letters lowered like the
// indexed text. Inside quotes every other character is literal.
std::string quoted_phrase(std::string_view run) {
  std::string out = "\"";
  for (const char c : run) {
    if (c == '"') out += "\"\"";
    else out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out + "\"";
}

}  // namespace

std::optional<UrlIndexQuery> url_index_query(std::string_view pattern) {
  if (pattern.find('\0') != std::string_view::npos || !is_valid_utf8(pattern)) return std::nullopt;
  UrlIndexQuery query;
  query.exact = pattern.find_first_of("%_") == std::string_view::npos;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t end = std::min(pattern.find_first_of("%_", start), pattern.size());
    const std::string_view run = pattern.substr(start, end - start);
    if (code_point_count(run) >= 3) {
      if (!query.match.empty()) query.match += " AND ";
      query.match += quoted_phrase(run);
    }
    start = end + 1;
  }
  if (query.match.empty()) return std::nullopt;
  return query;
}

}  // namespace norvanta::storage
