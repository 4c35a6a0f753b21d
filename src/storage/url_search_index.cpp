#include "storage/url_search_index.hpp"

#include "core/utf8.hpp"

#include <vector>

namespace norvanta::storage {
namespace {

constexpr std::string_view kAnyAboveMark =
    "SELECT EXISTS (SELECT 1 FROM requests WHERE rowid > (SELECT last_rowid FROM request_url_search_mark))";
// The indexed text is the one the schema's triggers and first fill use.
constexpr std::string_view kIndexAboveMark = R"sql(INSERT INTO request_url_search (rowid, url)
    SELECT rowid, lower(CASE WHEN instr(CAST(url AS TEXT), char(0)) > 0
                             THEN substr(CAST(url AS TEXT), 1, instr(CAST(url AS TEXT), char(0)) - 1)
                             ELSE CAST(url AS TEXT) END)
    FROM requests WHERE rowid > (SELECT last_rowid FROM request_url_search_mark))sql";
constexpr std::string_view kRaiseMark =
    "UPDATE request_url_search_mark SET last_rowid = (SELECT MAX(rowid) FROM requests) "
    "WHERE (SELECT MAX(rowid) FROM requests) > last_rowid";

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

StorageResult<void> index_urls_above_mark(Connection& connection) {
  {
    auto any = connection.prepare(kAnyAboveMark);
    if (!any) return std::unexpected(any.error());
    auto stepped = any->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped || any->column_int64(0) == 0) return {};
  }
  return connection.in_transaction([&]() -> StorageResult<void> {
    if (auto indexed = connection.execute(kIndexAboveMark); !indexed) return indexed;
    return connection.execute(kRaiseMark);
  });
}

}  // namespace norvanta::storage
