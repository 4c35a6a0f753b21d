#pragma once
// The settings store: the application's few persistent preferences as text rows of the table
// `settings` (key, value), and the `MetricThresholds` record kept under "metric_thresholds".
//
// Every operation takes the database lock for its one statement. Flags are stored as the text
// "true" or "false"; only exactly "true" reads as set. Keys and values are always bound.

#include "core/json_text.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::storage {

// Keys the program uses.
inline constexpr std::string_view kMetricThresholdsKey = "metric_thresholds";
inline constexpr std::string_view kHttpsInspectionEnabledKey = "https_inspection_enabled";
inline constexpr std::string_view kDevTestDataEnabledKey = "dev_test_data_enabled";
inline constexpr std::string_view kComposerHistoryLimitKey = "composer_history_limit";
// A saved interface layout lives under this prefix followed by the interface's own key, verbatim.
inline constexpr std::string_view kUiLayoutKeyPrefix = "ui_layout:";
std::string ui_layout_key(std::string_view layout_key);

// The thresholds that classify traffic as slow, large or failed. Stored and used unchanged: no
// range is checked (a slow threshold of 0 is kept).
struct MetricThresholds {
  double slow_ms = 1000.0;
  std::uint64_t large_bytes = 1048576;
  std::uint16_t error_status_min = 400;

  bool operator==(const MetricThresholds&) const = default;
};

// {"slow_ms", "large_bytes", "error_status_min"} in this order; slow_ms is a real number, so its
// compact text keeps ".0" (1000.0).
template <class J>
J metric_thresholds_to_json(const MetricThresholds& thresholds) {
  J out = J::object();
  out["slow_ms"] = thresholds.slow_ms;
  out["large_bytes"] = thresholds.large_bytes;
  out["error_status_min"] = thresholds.error_status_min;
  return out;
}

// Compact JSON text: {"slow_ms":1000.0,"large_bytes":1048576,"error_status_min":400}.
std::string metric_thresholds_to_json_text(const MetricThresholds& thresholds);

// Strict reading of the stored text: one JSON object holding each of the three keys exactly once
// ("slow_ms" any number, "large_bytes" an integer in 0..2^64-1 written without fraction or
// exponent, "error_status_min" an integer in 0..65535); other keys are ignored; only white space
// may follow the object. The error is a reading message for diagnostics.
std::expected<MetricThresholds, std::string> metric_thresholds_from_json(std::string_view text);

// The stored value of a key, or none when the key has never been written.
StorageResult<std::optional<std::string>> get_setting(const SharedDatabase& db, std::string_view key);
// Inserts the row or replaces its value.
StorageResult<void> set_setting(const SharedDatabase& db, std::string_view key, std::string_view value);

// True only when the stored text is exactly "true"; any other text or no row gives false.
StorageResult<bool> get_bool_setting(const SharedDatabase& db, std::string_view key);
StorageResult<void> set_bool_setting(const SharedDatabase& db, std::string_view key, bool value);

// The stored thresholds; the defaults when none are stored or the stored text does not read.
StorageResult<MetricThresholds> load_metric_thresholds(const SharedDatabase& db);
StorageResult<void> save_metric_thresholds(const SharedDatabase& db, const MetricThresholds& thresholds);

// The composer history limit: 500 when the setting is absent or unreadable.
inline constexpr std::uint64_t kDefaultComposerHistoryLimit = 500;
// Reads a stored limit: an optional leading "+", then decimal digits only, within 64 bits.
// Anything else (empty, a lone sign, "-", blanks, other characters, overflow) gives 500.
std::uint64_t composer_history_limit_from_setting(const std::optional<std::string>& stored);
// get_setting of "composer_history_limit" read with the rule above.
StorageResult<std::uint64_t> load_composer_history_limit(const SharedDatabase& db);

}  // namespace norvanta::storage
