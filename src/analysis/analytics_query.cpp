#include "analysis/analytics_query.hpp"

#include "core/url.hpp"
#include "storage/client_left.hpp"
#include "storage/rule_made.hpp"
#include "storage/session_removal.hpp"

#include <algorithm>

namespace norvanta::analysis {
namespace {

bool all_of_bytes(std::string_view text, bool (*pred)(char)) {
  return std::all_of(text.begin(), text.end(), pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid_text(std::string_view piece) {
  constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = piece.find('-', start);
    const std::string_view chunk = piece.substr(start, dash == std::string_view::npos ? piece.npos : dash - start);
    if (part >= 5 || chunk.size() != kLengths[part] || !all_of_bytes(chunk, is_hex)) return false;
    ++part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return part == 5;
}

}  // namespace

WhereClause analytics_where_clause(const AnalyticsQuery& query) {
  // Sessions being deleted and copies not yet whole are unseen.
  WhereClause where{"WHERE te.session_id" + std::string(storage::kOfListedSession), {}};
  if (query.session_id) {
    where.text += " AND te.session_id = ?";
    where.values.push_back(query.session_id->to_string());
  }
  if (query.since) {
    where.text += " AND req.timestamp >= ?";
    where.values.push_back(format_time_column(*query.since));
  }
  if (query.until) {
    where.text += " AND req.timestamp <= ?";
    where.values.push_back(format_time_column(*query.until));
  }
  if (query.site_answers_only) {
    where.text += " AND NOT " + storage::rule_made_sql() + " AND NOT " + storage::client_left_sql();
  }
  return where;
}

std::int64_t clamp_row_limit(std::uint32_t limit) {
  if (limit == 0) return 1;
  return std::min<std::int64_t>(limit, kAnalyticsRowCap);
}

bool is_id_segment(std::string_view piece) {
  if (piece.empty()) return false;
  if (all_of_bytes(piece, is_digit)) return true;
  if (is_uuid_text(piece)) return true;
  if (piece.size() < 16) return false;
  return all_of_bytes(piece, is_hex);
}

std::string normalize_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    out += is_id_segment(piece) ? std::string_view(":id") : piece;
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string endpoint_path(std::string_view url) { return normalize_path(url_path(url)); }

std::optional<double> change_pct(std::optional<double> before, std::optional<double> after) {
  if (!before || !after || *before == 0.0) return std::nullopt;
  return (*after - *before) / *before * 100.0;
}

}  // namespace norvanta::analysis
