#include "storage/traffic_query.hpp"

#include "core/text.hpp"
#include "storage/traffic_columns.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace norvanta::storage {
namespace {

constexpr std::string_view kFromJoins =
    "FROM traffic_events te\n"
    "    JOIN requests req ON req.traffic_event_id = te.id\n"
    "    LEFT JOIN responses r ON r.traffic_event_id = te.id\n";

constexpr std::string_view kPageColumns =
    "SELECT te.id, te.session_id, te.protocol, te.error_state, te.process_source, te.notes,\n"
    "    req.method, req.url, req.scheme, req.host, req.port, req.http_version, req.content_type,\n"
    "    req.timestamp, req.remote_addr, req.local_addr, req.reused_connection,\n"
    "    r.status_code, r.status_text, r.content_type, r.size_bytes, r.total_ms, r.dns_ms,\n"
    "    r.connect_ms, r.tls_ms, r.request_ms, r.waiting_ms, r.response_ms, r.tls_protocol,\n"
    "    r.tls_cipher_suite, r.tls_cert_subject, r.tls_cert_issuer, r.tls_valid, te.bookmarked\n";

constexpr std::string_view kEventCountEstimate = "SELECT MAX(rowid) FROM traffic_events";

constexpr std::string_view kCountSessionEvents = "SELECT COUNT(*) FROM traffic_events WHERE session_id = ?1";
// The row-value comparison starts each page right after the last position of the one before. The
// large-session form hides the session column from its index ("+") so that the page walks the
// request-time index from the position instead of sorting the whole session for every page.
constexpr std::string_view kSessionPositionsSmall =
    "SELECT req.timestamp, te.id FROM traffic_events te\n"
    "    JOIN requests req ON req.traffic_event_id = te.id\n"
    "    WHERE te.session_id = ?1 AND (req.timestamp, te.id) > (?2, ?3)\n"
    "    ORDER BY req.timestamp, te.id LIMIT ?4";
constexpr std::string_view kSessionPositionsLarge =
    "SELECT req.timestamp, te.id FROM requests req\n"
    "    JOIN traffic_events te ON te.id = req.traffic_event_id\n"
    "    WHERE +te.session_id = ?1 AND req.timestamp >= ?2 AND (req.timestamp, te.id) > (?2, ?3)\n"
    "    ORDER BY req.timestamp, te.id LIMIT ?4";
constexpr std::uint64_t kLargeSession = 5000;

using BoundValue = std::variant<std::string, std::int64_t, double>;

// The tables a condition reads.
enum Table : unsigned { kEvents = 1, kRequests = 2, kResponses = 4 };

struct Condition {
  std::string text;
  unsigned tables;
  // An equality on an indexed column: written "+column" when the page should walk the sort
  // column's index instead (the unary plus keeps SQLite from using the column's own index).
  bool indexed_equality;
};

struct Conditions {
  std::vector<Condition> items;
  std::vector<BoundValue> values;

  template <class... Values>
  void add(std::string text, unsigned tables, bool indexed_equality, Values&&... bound) {
    items.push_back({std::move(text), tables, indexed_equality});
    (values.emplace_back(std::forward<Values>(bound)), ...);
  }

  unsigned tables() const {
    unsigned out = 0;
    for (const auto& item : items) out |= item.tables;
    return out;
  }

  bool has_indexed_equality() const {
    return std::any_of(items.begin(), items.end(), [](const Condition& c) { return c.indexed_equality; });
  }

  std::string where_clause(bool walk_sort_index = false) const {
    if (items.empty()) return {};
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += " AND ";
      if (walk_sort_index && items[i].indexed_equality) out += "+";
      out += items[i].text;
    }
    return out;
  }
};

std::string like_pattern(const std::string& text) { return "%" + text + "%"; }

Conditions build_conditions(const std::optional<Uuid>& session_id, const TrafficFilter& filter) {
  Conditions c;
  const unsigned both = kRequests | kResponses;
  if (session_id) c.add("te.session_id = ?", kEvents, true, session_id->to_string());
  if (filter.status) c.add("r.status_code = ?", kResponses, true, static_cast<std::int64_t>(*filter.status));
  if (filter.method) c.add("req.method = ?", kRequests, true, to_unicode_upper(*filter.method));
  if (filter.host) c.add("req.host LIKE ?", kRequests, false, like_pattern(*filter.host));
  if (filter.content_type) {
    const std::string pattern = like_pattern(*filter.content_type);
    c.add("(r.content_type LIKE ? OR req.content_type LIKE ?)", both, false, pattern, pattern);
  }
  if (filter.duration_min_ms) c.add("r.total_ms >= ?", kResponses, false, *filter.duration_min_ms);
  if (filter.size_min_bytes) {
    c.add("r.size_bytes >= ?", kResponses, false, static_cast<std::int64_t>(*filter.size_min_bytes));
  }
  if (filter.errors_only) c.add("te.error_state != 'NONE'", kEvents, false);
  if (filter.protocol) c.add("te.protocol = ?", kEvents, false, normalise_protocol_filter(*filter.protocol));
  if (filter.scheme) c.add("req.scheme = ?", kRequests, false, to_unicode_lower(*filter.scheme));
  if (filter.bookmarked_only) c.add("te.bookmarked = 1", kEvents, true);
  if (filter.free_text) {
    const std::string p = like_pattern(*filter.free_text);
    c.add("(req.url LIKE ? OR req.host LIKE ? OR req.method LIKE ? OR CAST(r.status_code AS TEXT) LIKE ? OR "
          "r.content_type LIKE ? OR req.content_type LIKE ?)",
          both, false, p, p, p, p, p, p);
  }
  if (filter.body_text) {
    const std::string p = like_pattern(*filter.body_text);
    c.add("((req.body_kind = 'LOADED' AND CAST(req.body_bytes AS TEXT) LIKE ?) OR "
          "(r.body_kind = 'LOADED' AND CAST(r.body_bytes AS TEXT) LIKE ?))",
          both, false, p, p);
  }
  return c;
}

// The FROM clause of the count: only the tables the conditions read. The result equals the count
// over the full join because every stored event has exactly one request row (saved in the same
// transaction, removed only with the event), at most one response row, and the conditions that
// read responses alone never hold for a missing response.
std::string count_from_clause(unsigned tables) {
  if ((tables & kRequests) != 0 || tables == 0) {
    std::string from = "FROM requests req";
    if ((tables & kEvents) != 0) from += "\n    JOIN traffic_events te ON te.id = req.traffic_event_id";
    if ((tables & kResponses) != 0) from += "\n    LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id";
    return from + "\n";
  }
  if ((tables & kResponses) != 0) {
    std::string from = "FROM responses r";
    if ((tables & kEvents) != 0) from += "\n    JOIN traffic_events te ON te.id = r.traffic_event_id";
    return from + "\n";
  }
  return "FROM traffic_events te\n";
}

// Whether the sort column has an index that a page can walk in order.
bool sort_column_indexed(TrafficSortField sort) {
  return sort == TrafficSortField::Timestamp || sort == TrafficSortField::Method || sort == TrafficSortField::Host ||
         sort == TrafficSortField::Status;
}

std::string_view sort_expression(TrafficSortField sort) {
  switch (sort) {
    case TrafficSortField::Method: return "req.method";
    case TrafficSortField::Status: return "r.status_code";
    case TrafficSortField::Size: return "r.size_bytes";
    case TrafficSortField::Duration: return "r.total_ms";
    case TrafficSortField::Host: return "req.host";
    case TrafficSortField::Timestamp: break;
  }
  return "req.timestamp";
}

void bind_values(Statement& statement, const std::vector<BoundValue>& values) {
  int index = 1;
  for (const auto& value : values) {
    std::visit([&](const auto& v) { statement.bind(index, v); }, value);
    ++index;
  }
}

StorageResult<Response> map_list_response(const Statement& row) {
  Response response;
  NV_READ(status_code, read_required_integer(row, 17));
  NV_READ(status_text, read_required_text(row, 18));
  NV_READ(content_type, read_optional_text(row, 19));
  const std::uint64_t size_bytes = row.column_is_null(20) ? 0 : static_cast<std::uint64_t>(row.column_int64(20));
  NV_READ(timing, read_timing_columns(row, 21));
  response.timing = timing;
  NV_READ(tls_protocol, read_optional_text(row, 28));
  if (tls_protocol) {
    NV_READ(cipher_suite, read_optional_text(row, 29));
    NV_READ(subject, read_optional_text(row, 30));
    NV_READ(issuer, read_optional_text(row, 31));
    NV_READ(valid, read_optional_flag(row, 32));
    TlsInfo tls;
    tls.protocol = std::move(tls_protocol);
    tls.cipher_suite = std::move(cipher_suite);
    tls.certificate_subject = std::move(subject);
    tls.certificate_issuer = std::move(issuer);
    tls.valid = valid;
    response.tls_info = std::move(tls);
  }
  response.status_code = static_cast<std::uint16_t>(status_code);
  response.status_text = std::move(status_text);
  response.content_type = std::move(content_type);
  response.size_bytes = size_bytes;
  response.body = Body::deferred(size_bytes);
  return response;
}

StorageResult<TrafficEvent> map_traffic_list_row(const Statement& row) {
  TrafficEvent event;
  NV_READ(id, read_required_text(row, 0));
  if (auto read = read_event_columns(row, 1, event); !read) return std::unexpected(read.error());
  NV_READ(request, read_request_columns(row, 6, /*with_body=*/false));
  NV_READ(bookmarked, read_required_integer(row, 33));
  event.id = uuid_or_nil(id);
  event.request = std::move(request);
  if (!row.column_is_null(17)) {
    NV_READ(response, map_list_response(row));
    event.response = std::move(response);
  }
  event.bookmarked = bookmarked != 0;
  return event;
}

// Whether the page should walk the sort column's index, checking the conditions row by row,
// rather than collect every match through a condition's index and sort them. Walking visits about
// (offset + page) * events / matches rows; collecting visits every match. The number of events is
// estimated from the largest rowid, which costs one index probe.
StorageResult<bool> choose_page_plan(Connection& connection, const Conditions& conditions, TrafficSortField sort,
                                     std::uint64_t total, std::uint64_t offset, std::uint64_t page_size) {
  if (!sort_column_indexed(sort) || !conditions.has_indexed_equality()) return false;
  auto statement = connection.prepare(kEventCountEstimate);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t events = *stepped ? statement->column_int64(0) : 0;
  if (events <= 0) return false;
  const long double walked = static_cast<long double>(offset + page_size) * static_cast<long double>(events) /
                             static_cast<long double>(total);
  return walked < static_cast<long double>(total);
}

}  // namespace

std::uint64_t effective_page_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return limit > 500 ? 500 : limit;
}

std::string normalise_protocol_filter(std::string_view text) {
  const std::string lowered = to_unicode_lower(text);
  if (lowered == "h1" || lowered == "http1" || lowered == "http1.1" || lowered == "http/1.1") return "HTTP1";
  if (lowered == "h2" || lowered == "http2" || lowered == "http/2") return "HTTP2";
  if (lowered == "ws" || lowered == "websocket") return "WEB_SOCKET";
  if (lowered == "sse") return "SSE";
  if (lowered == "grpc") return "GRPC";
  return to_unicode_upper(lowered);
}

StorageResult<TrafficPage> query_traffic_events(const SharedDatabase& database, const std::optional<Uuid>& session_id,
                                                const TrafficFilter& filter, TrafficSortField sort, bool descending,
                                                std::uint64_t offset, std::uint64_t limit) {
  const Conditions conditions = build_conditions(session_id, filter);
  const std::string count_sql =
      "SELECT COUNT(*) " + count_from_clause(conditions.tables()) + conditions.where_clause();
  const std::uint64_t page_size = effective_page_limit(limit);

  auto connection = database.lock();
  TrafficPage page;
  {
    auto count = connection->prepare(count_sql);
    if (!count) return std::unexpected(count.error());
    bind_values(*count, conditions.values);
    auto stepped = count->step();
    if (!stepped) return std::unexpected(stepped.error());
    const std::int64_t total = *stepped ? count->column_int64(0) : 0;
    page.total = total < 0 ? 0 : static_cast<std::uint64_t>(total);
  }
  if (offset >= page.total) return page;  // nothing to list

  auto walk = choose_page_plan(*connection, conditions, sort, page.total, offset, page_size);
  if (!walk) return std::unexpected(walk.error());
  const std::string page_sql = std::string(kPageColumns) + std::string(kFromJoins) +
                               conditions.where_clause(*walk) + "\nORDER BY " + std::string(sort_expression(sort)) +
                               (descending ? " DESC" : " ASC") + "\nLIMIT ? OFFSET ?";
  auto statement = connection->prepare(page_sql);
  if (!statement) return std::unexpected(statement.error());
  bind_values(*statement, conditions.values);
  const int next = static_cast<int>(conditions.values.size()) + 1;
  statement->bind(next, static_cast<std::int64_t>(page_size));
  // SQLite reads a negative OFFSET as none, so an offset beyond the signed range stays the largest.
  constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  statement->bind(next + 1, static_cast<std::int64_t>(std::min(offset, kMaxOffset)));
  while (true) {
    auto stepped = statement->step();
    if (!stepped || !*stepped) break;
    if (auto event = map_traffic_list_row(*statement)) page.events.push_back(std::move(*event));
  }
  return page;
}

StorageResult<std::uint64_t> count_session_events(const SharedDatabase& database, const Uuid& session_id) {
  auto connection = database.lock();
  auto statement = connection->prepare(kCountSessionEvents);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  const std::int64_t count = *stepped ? statement->column_int64(0) : 0;
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

StorageResult<std::vector<SessionEventPosition>> list_session_event_positions(
    const SharedDatabase& database, const Uuid& session_id, const std::optional<SessionEventPosition>& after,
    std::uint64_t limit, std::uint64_t session_size) {
  auto connection = database.lock();
  auto statement = connection->prepare(session_size > kLargeSession ? kSessionPositionsLarge : kSessionPositionsSmall);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(1, session_id.to_string());
  // Every stored timestamp is a non-empty text, so ("", "") stands before the first event.
  statement->bind(2, after ? std::string_view(after->timestamp) : std::string_view());
  statement->bind(3, after ? std::string_view(after->id) : std::string_view());
  constexpr std::uint64_t kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  statement->bind(4, static_cast<std::int64_t>(std::min(limit, kMaxLimit)));
  std::vector<SessionEventPosition> positions;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    positions.push_back({statement->column_text(0), statement->column_text(1)});
  }
  return positions;
}

}  // namespace norvanta::storage
