#pragma once
// The analytics filter and the rules every performance analysis shares: the filter as the
// interface sends it (`PerformanceQueryDto`) and parsed (`AnalyticsQuery`), the shared WHERE and
// FROM texts, the row cap and limit clamp, endpoint paths, and the change percentage.
//
// Time bounds are bound as the UTC instant in the stored column's shape ("…+00:00", a fraction
// only when not zero), whatever offset or fraction length the caller wrote, so that the text
// comparison in SQL is a time comparison.

#include "core/time.hpp"
#include "core/uuid.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::analysis {

// The filter as received: three optional texts, echoed unchanged by the performance report.
struct PerformanceQueryDto {
  std::optional<std::string> session_id;
  std::optional<std::string> since;
  std::optional<std::string> until;
};

template <class J>
J performance_query_json(const PerformanceQueryDto& query) {
  auto text = [](const std::optional<std::string>& value) { return value ? J(*value) : J(nullptr); };
  J out = J::object();
  out["session_id"] = text(query.session_id);
  out["since"] = text(query.since);
  out["until"] = text(query.until);
  return out;
}

// The parsed filter every analysis receives; both bounds are inclusive.
struct AnalyticsQuery {
  std::optional<Uuid> session_id;
  std::optional<Timestamp> since;
  std::optional<Timestamp> until;
  // Only what the site answered: exchanges a rule blocked, mocked, delayed or throttled, and those
  // whose client left before they ended, are left out (findings judge the site by these figures;
  // the commands never set it).
  bool site_answers_only = false;
};

// The three joined tables every analytics statement reads.
inline constexpr std::string_view kAnalyticsFromClause =
    "FROM traffic_events te\n"
    "     JOIN requests req ON req.traffic_event_id = te.id\n"
    "     LEFT JOIN responses r ON r.traffic_event_id = te.id";

// True for an exchange whose transfer failed (refused, reset, timed out, left by its client),
// whether or not its response had begun: such an exchange counts as failed, never as successful.
inline constexpr std::string_view kTransportFailedSql = "te.error_state = 'TRANSPORT_FAILURE'";

// The most rows an analysis reads into memory, and the upper bound of the limit clamp.
inline constexpr std::uint32_t kAnalyticsRowCap = 200000;

// "WHERE te.session_id NOT IN (<unseen sessions>) AND te.session_id = ? AND req.timestamp >= ? AND
// req.timestamp <= ?" (only the conditions that are set, then the rule-made and client-left
// exclusions when asked) and its TEXT values in placeholder order. Sessions being deleted and copies
// not yet whole are never read.
struct WhereClause {
  std::string text;
  std::vector<std::string> values;
};
WhereClause analytics_where_clause(const AnalyticsQuery& query);

// A caller's row limit for SQL: 0 becomes 1, above the row cap becomes the row cap.
std::int64_t clamp_row_limit(std::uint32_t limit);

// A path piece that names a record rather than a resource: all digits, a UUID, or 16 or more hex
// digits. Empty pieces are not ids.
bool is_id_segment(std::string_view piece);
// The path with every id piece replaced by ":id" ("/users/42/" gives "/users/:id/").
std::string normalize_path(std::string_view path);
// The endpoint path of a request URL: `normalize_path` of `url_path`.
std::string endpoint_path(std::string_view url);

// (after - before) / before * 100, none when before is 0 or either value is absent.
std::optional<double> change_pct(std::optional<double> before, std::optional<double> after);

}  // namespace norvanta::analysis
