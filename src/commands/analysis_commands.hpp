#pragma once
// What the analysis commands share with other command areas: the conversion of the analytics
// filter and the performance report's body.

#include "analysis/analytics_query.hpp"
#include "commands/command_error.hpp"
#include "commands/command_table.hpp"

namespace norvanta::commands {

struct AppState;

// session_id as a UUID, then since, then until as RFC 3339 times; the first that does not parse
// is the error. A present empty text is a parse failure, not an absent field.
CommandResult<analysis::AnalyticsQuery> parse_performance_query(const analysis::PerformanceQueryDto& dto);

// The summary, a one-minute time series, the 20 busiest endpoints and hosts and the 50 slowest
// requests at or above slow_ms, with the filter echoed as received and the completion time.
CommandOutcome export_performance_report(AppState& state, const analysis::PerformanceQueryDto& dto);

}  // namespace norvanta::commands
