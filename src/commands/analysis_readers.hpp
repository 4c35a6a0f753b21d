#pragma once
// Argument readers of the analytics records: the filter `PerformanceQueryDto` (three optional
// texts, snake_case keys) and `MetricThresholds` (all three keys required). Each is read from an
// object or from an array in field order, with the JSON reader's refusal texts such as
// "missing field `error_status_min`" or "invalid length 2, expected struct MetricThresholds with
// 3 elements".

#include "analysis/analytics_query.hpp"
#include "commands/arg_readers.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace norvanta::commands::args {

template <>
struct Reader<analysis::PerformanceQueryDto> {
  static ReadResult<analysis::PerformanceQueryDto> read(const Json& value) {
    return decode_struct<analysis::PerformanceQueryDto, std::optional<std::string>, std::optional<std::string>,
                         std::optional<std::string>>(value, "PerformanceQueryDto", {"session_id", "since", "until"});
  }
};

template <>
struct Reader<storage::MetricThresholds> {
  static ReadResult<storage::MetricThresholds> read(const Json& value) {
    return decode_struct<storage::MetricThresholds, double, std::uint64_t, std::uint16_t>(
        value, "MetricThresholds", {"slow_ms", "large_bytes", "error_status_min"});
  }
};

}  // namespace norvanta::commands::args
