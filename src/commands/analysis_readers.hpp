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
  using Struct = StructOf<analysis::PerformanceQueryDto,
                          std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>>;
  static constexpr Struct::Keys kKeys{"session_id", "since", "until"};
  static ReadResult<analysis::PerformanceQueryDto> read(const Json& value) {
    return Struct::read(value, "PerformanceQueryDto", kKeys);
  }
  static JsonShape shape() { return Struct::shape(kKeys); }
};

template <>
struct Reader<storage::MetricThresholds> {
  using Struct = StructOf<storage::MetricThresholds, std::tuple<double, std::uint64_t, std::uint16_t>>;
  static constexpr Struct::Keys kKeys{"slow_ms", "large_bytes", "error_status_min"};
  static ReadResult<storage::MetricThresholds> read(const Json& value) { return Struct::read(value, "MetricThresholds", kKeys); }
  static JsonShape shape() { return Struct::shape(kKeys); }
};

}  // namespace norvanta::commands::args
