// The performance commands: the metric thresholds and every analysis over stored traffic
// (summary, time series, slow requests, endpoint, host and error statistics, waterfall, critical
// path, dependencies, retries, duplicates, session comparison, endpoint regressions) and the
// performance report. Each body converts its filter first, then its own choice (sort, grouping,
// threshold), then calls the analyses in order; the first failure is the command's error.

#include "analysis/endpoint_stats.hpp"
#include "analysis/performance_summary.hpp"
#include "analysis/repetition.hpp"
#include "analysis/timing_views.hpp"
#include "analysis/traffic_breakdown.hpp"
#include "commands/analysis_commands.hpp"
#include "commands/analysis_readers.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"

#include <algorithm>

namespace norvanta::commands {

namespace {

using analysis::AnalyticsQuery;
using analysis::PerformanceQueryDto;

// Limits the commands take: 0 becomes 1, above 5000 becomes 5000.
constexpr std::uint32_t kMaxCommandLimit = 5000;
std::uint32_t effective_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 1, kMaxCommandLimit); }

// The record `result` written by `write`, or "Unable to {action}." with the storage error.
template <class T, class Write>
CommandOutcome written(storage::StorageResult<T> result, std::string_view action, Write write) {
  if (!result) return std::unexpected(unable_to_error(action, result.error()));
  return write(*result);
}

template <class T, class Write>
auto list_writer(Write write) {
  return [write](const std::vector<T>& items) { return analysis::list_json<OrderedJson>(items, write); };
}

CommandResult<storage::MetricThresholds> thresholds_for_analysis(AppState& state) {
  auto thresholds = storage::load_metric_thresholds(state.db);
  if (!thresholds) return std::unexpected(unable_to_error("load metric thresholds", thresholds.error()));
  return *thresholds;
}

std::optional<analysis::EndpointSortKey> endpoint_sort_key(std::string_view text) {
  using analysis::EndpointSortKey;
  if (text == "COUNT") return EndpointSortKey::Count;
  if (text == "AVG_DURATION") return EndpointSortKey::AvgDuration;
  if (text == "P95") return EndpointSortKey::P95;
  if (text == "ERROR_RATE") return EndpointSortKey::ErrorRate;
  if (text == "TOTAL_BYTES") return EndpointSortKey::TotalBytes;
  return std::nullopt;
}

std::optional<analysis::ErrorGroupBy> error_group_by(std::string_view text) {
  using analysis::ErrorGroupBy;
  if (text == "STATUS") return ErrorGroupBy::Status;
  if (text == "HOST") return ErrorGroupBy::Host;
  if (text == "PATH") return ErrorGroupBy::Path;
  if (text == "METHOD") return ErrorGroupBy::Method;
  return std::nullopt;
}

CommandOutcome get_performance_summary(AppState& state, PerformanceQueryDto dto) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  auto thresholds = thresholds_for_analysis(state);
  if (!thresholds) return std::unexpected(thresholds.error());
  return written(analysis::performance_summary(state.db, *query, *thresholds), "compute the performance summary",
                 analysis::performance_summary_json<OrderedJson>);
}

CommandOutcome list_slow_requests(AppState& state, PerformanceQueryDto dto, std::optional<double> threshold_ms,
                                  std::uint32_t limit) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  if (!threshold_ms) {
    auto thresholds = thresholds_for_analysis(state);
    if (!thresholds) return std::unexpected(thresholds.error());
    threshold_ms = thresholds->slow_ms;
  }
  return written(analysis::slow_requests(state.db, *query, *threshold_ms, effective_limit(limit)),
                 "load slow requests", list_writer<analysis::SlowRequest>(analysis::slow_request_json<OrderedJson>));
}

CommandOutcome list_endpoint_stats(AppState& state, PerformanceQueryDto dto, std::string sort_by, std::uint32_t limit) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  auto key = endpoint_sort_key(sort_by);
  if (!key) return std::unexpected(CommandError{"That sort option isn't supported.", "unknown sort_by: " + sort_by});
  return written(analysis::endpoint_stats(state.db, *query, *key, effective_limit(limit)), "load endpoint stats",
                 list_writer<analysis::EndpointStats>(analysis::endpoint_stats_json<OrderedJson>));
}

CommandOutcome list_error_groups(AppState& state, PerformanceQueryDto dto, std::string group_by, std::uint32_t limit) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  auto grouping = error_group_by(group_by);
  if (!grouping) return std::unexpected(CommandError{"That grouping isn't supported.", "unknown group_by: " + group_by});
  auto thresholds = thresholds_for_analysis(state);
  if (!thresholds) return std::unexpected(thresholds.error());
  auto groups = analysis::error_groups(state.db, *query, *grouping, *thresholds);
  if (groups && groups->size() > effective_limit(limit)) groups->resize(effective_limit(limit));
  return written(std::move(groups), "load error groups",
                 list_writer<analysis::ErrorGroup>(analysis::error_group_json<OrderedJson>));
}

CommandOutcome get_waterfall(AppState& state, PerformanceQueryDto dto, std::uint32_t limit) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  auto rows = analysis::waterfall_rows(state.db, *query, effective_limit(limit));
  if (!rows) return std::unexpected(unable_to_error("load the waterfall", rows.error()));
  return analysis::list_json<OrderedJson>(analysis::waterfall_entries_from_rows(std::move(*rows)),
                                          analysis::waterfall_entry_json<OrderedJson>);
}

CommandOutcome compare_sessions(AppState& state, std::string session_a, std::string session_b) {
  auto a = parse_uuid_arg(session_a);
  if (!a) return std::unexpected(a.error());
  auto b = parse_uuid_arg(session_b);
  if (!b) return std::unexpected(b.error());
  auto thresholds = thresholds_for_analysis(state);
  if (!thresholds) return std::unexpected(thresholds.error());
  return written(analysis::compare_session_summaries(state.db, *a, *b, *thresholds), "compare those sessions",
                 analysis::session_comparison_json<OrderedJson>);
}

CommandOutcome list_endpoint_regressions(AppState& state, std::string session_a, std::string session_b,
                                         std::uint32_t limit) {
  auto a = parse_uuid_arg(session_a);
  if (!a) return std::unexpected(a.error());
  auto b = parse_uuid_arg(session_b);
  if (!b) return std::unexpected(b.error());
  return written(analysis::endpoint_regressions(state.db, *a, *b, effective_limit(limit)),
                 "compare endpoints across sessions",
                 list_writer<analysis::EndpointRegression>(analysis::endpoint_regression_json<OrderedJson>));
}

// A command of the shape (query, one unsigned value) -> one analysis -> its JSON.
template <class Analyse>
auto query_command(Analyse analyse) {
  return [analyse](AppState& state, PerformanceQueryDto dto, std::uint32_t value) -> CommandOutcome {
    auto query = parse_performance_query(dto);
    if (!query) return std::unexpected(query.error());
    return analyse(state, *query, value);
  };
}

}  // namespace

CommandResult<AnalyticsQuery> parse_performance_query(const PerformanceQueryDto& dto) {
  AnalyticsQuery query;
  if (dto.session_id) {
    auto id = parse_uuid_arg(*dto.session_id);
    if (!id) return std::unexpected(id.error());
    query.session_id = *id;
  }
  if (dto.since) {
    auto since = parse_rfc3339_arg(*dto.since);
    if (!since) return std::unexpected(since.error());
    query.since = *since;
  }
  if (dto.until) {
    auto until = parse_rfc3339_arg(*dto.until);
    if (!until) return std::unexpected(until.error());
    query.until = *until;
  }
  return query;
}

CommandOutcome export_performance_report(AppState& state, const PerformanceQueryDto& dto) {
  auto query = parse_performance_query(dto);
  if (!query) return std::unexpected(query.error());
  auto thresholds = thresholds_for_analysis(state);
  if (!thresholds) return std::unexpected(thresholds.error());
  auto summary = analysis::performance_summary(state.db, *query, *thresholds);
  if (!summary) return std::unexpected(unable_to_error("compute the performance summary", summary.error()));
  auto timeseries = analysis::performance_timeseries(state.db, *query, 60);
  if (!timeseries) return std::unexpected(unable_to_error("compute the timeseries", timeseries.error()));
  auto endpoints = analysis::endpoint_stats(state.db, *query, analysis::EndpointSortKey::Count, 20);
  if (!endpoints) return std::unexpected(unable_to_error("load endpoint stats", endpoints.error()));
  auto hosts = analysis::host_stats(state.db, *query, 20);
  if (!hosts) return std::unexpected(unable_to_error("load host stats", hosts.error()));
  auto slow = analysis::slow_requests(state.db, *query, thresholds->slow_ms, 50);
  if (!slow) return std::unexpected(unable_to_error("load slow requests", slow.error()));

  OrderedJson report = OrderedJson::object();
  report["generated_at"] = format_time_json(now_utc());
  report["query"] = analysis::performance_query_json<OrderedJson>(dto);
  report["summary"] = analysis::performance_summary_json<OrderedJson>(*summary);
  report["timeseries"] = analysis::list_json<OrderedJson>(*timeseries, analysis::timeseries_bucket_json<OrderedJson>);
  report["top_endpoints"] = analysis::list_json<OrderedJson>(*endpoints, analysis::endpoint_stats_json<OrderedJson>);
  report["top_hosts"] = analysis::list_json<OrderedJson>(*hosts, analysis::host_stats_json<OrderedJson>);
  report["slow_requests"] = analysis::list_json<OrderedJson>(*slow, analysis::slow_request_json<OrderedJson>);
  return report;
}

void register_analysis_commands(CommandTable& table) {
  table.add("get_metric_thresholds", [](AppState& state) -> CommandOutcome {
    auto thresholds = storage::load_metric_thresholds(state.db);
    if (!thresholds) return std::unexpected(traffic_history_error(thresholds.error()));
    return storage::metric_thresholds_to_json<OrderedJson>(*thresholds);
  });
  table.add("set_metric_thresholds", {"thresholds"},
            [](AppState& state, storage::MetricThresholds thresholds) -> CommandOutcome {
              auto saved = storage::save_metric_thresholds(state.db, thresholds);
              if (!saved) return std::unexpected(traffic_history_error(saved.error()));
              return OrderedJson(nullptr);
            }, kQuickWrite);
  table.add("get_performance_summary", {"query"}, get_performance_summary, kHeavyRead);
  table.add("get_performance_timeseries", {"query", "bucketSeconds"},
            query_command([](AppState& state, const AnalyticsQuery& query, std::uint32_t bucket_seconds) {
              return written(analysis::performance_timeseries(state.db, query, bucket_seconds),
                             "compute the timeseries",
                             list_writer<analysis::TimeseriesBucket>(analysis::timeseries_bucket_json<OrderedJson>));
            }), kHeavyRead);
  table.add("list_slow_requests", {"query", "thresholdMs", "limit"}, list_slow_requests, kHeavyRead);
  table.add("list_endpoint_stats", {"query", "sortBy", "limit"}, list_endpoint_stats, kHeavyRead);
  table.add("list_host_stats", {"query", "limit"},
            query_command([](AppState& state, const AnalyticsQuery& query, std::uint32_t limit) {
              return written(analysis::host_stats(state.db, query, effective_limit(limit)), "load host stats",
                             list_writer<analysis::HostStats>(analysis::host_stats_json<OrderedJson>));
            }), kHeavyRead);
  table.add("list_error_groups", {"query", "groupBy", "limit"}, list_error_groups, kHeavyRead);
  table.add("get_waterfall", {"query", "limit"}, get_waterfall, kHeavyRead);
  table.add("get_critical_path", {"query", "limit"},
            query_command([](AppState& state, const AnalyticsQuery& query, std::uint32_t limit) {
              return written(analysis::critical_path(state.db, query, effective_limit(limit)),
                             "compute the critical path", analysis::critical_path_json<OrderedJson>);
            }), kHeavyRead);
  table.add("list_request_dependencies", {"query", "limit"},
            query_command([](AppState& state, const AnalyticsQuery& query, std::uint32_t limit) {
              return written(analysis::request_dependencies(state.db, query, effective_limit(limit)),
                             "compute request dependencies",
                             list_writer<analysis::RequestDependency>(analysis::request_dependency_json<OrderedJson>));
            }), kHeavyRead);
  table.add("detect_retries", {"query", "windowSeconds", "limit"},
            [](AppState& state, PerformanceQueryDto dto, std::uint32_t window_seconds, std::uint32_t limit)
                -> CommandOutcome {
              auto query = parse_performance_query(dto);
              if (!query) return std::unexpected(query.error());
              return written(analysis::retry_groups(state.db, *query, window_seconds, effective_limit(limit)),
                             "detect retries",
                             list_writer<analysis::RetryGroup>(analysis::retry_group_json<OrderedJson>));
            }, kHeavyRead);
  table.add("detect_duplicates", {"query", "limit"},
            query_command([](AppState& state, const AnalyticsQuery& query, std::uint32_t limit) {
              return written(analysis::duplicate_groups(state.db, query, effective_limit(limit)), "detect duplicates",
                             list_writer<analysis::DuplicateGroup>(analysis::duplicate_group_json<OrderedJson>));
            }), kHeavyRead);
  table.add("compare_sessions", {"sessionA", "sessionB"}, compare_sessions, kHeavyRead);
  table.add("list_endpoint_regressions", {"sessionA", "sessionB", "limit"}, list_endpoint_regressions, kHeavyRead);
  table.add(
      "export_performance_report", {"query"},
      [](AppState& state, PerformanceQueryDto dto) -> CommandOutcome { return export_performance_report(state, dto); },
      kHeavyRead);
}

}  // namespace norvanta::commands
