#include "storage/trigram_match.hpp"

#include "core/utf8.hpp"

#include <algorithm>

namespace norvanta::storage {

std::vector<std::string_view> like_literal_runs(std::string_view pattern) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t end = std::min(pattern.find_first_of("%_", start), pattern.size());
    if (end > start) runs.push_back(pattern.substr(start, end - start));
    start = end + 1;
  }
  return runs;
}

std::vector<std::string_view> code_points(std::string_view utf8) {
  std::vector<std::string_view> points;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= utf8.size(); ++i) {
    if (i == utf8.size() || (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      points.push_back(utf8.substr(start, i - start));
      start = i;
    }
  }
  return points;
}

std::string fts5_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += "\"\"";
    else out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out + "\"";
}

bool trigram_searchable(std::string_view pattern) {
  return pattern.find('\0') == std::string_view::npos && is_valid_utf8(pattern);
}

}  // namespace norvanta::storage
