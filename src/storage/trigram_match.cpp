#include "storage/trigram_match.hpp"

#include "core/utf8.hpp"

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

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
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
