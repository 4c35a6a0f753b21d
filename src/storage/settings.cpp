#include "storage/settings.hpp"

#include <charconv>
#include <limits>

namespace norvanta::storage {
namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view kSelectThresholds = "SELECT value FROM settings WHERE key = 'metric_thresholds'";
constexpr std::string_view kUpsertThresholds =
    "INSERT INTO settings (key, value) VALUES ('metric_thresholds', ?1) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

StorageResult<std::optional<std::string>> read_single_value(Connection& conn, std::string_view sql,
                                                            std::optional<std::string_view> key) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (key) stmt->bind(1, *key);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>{stmt->column_text(0)};
}

// Reads the thresholds object event by event, so that a repeated key is seen (a parsed JSON value
// would silently keep only the last one) and each number keeps the kind it was written in. The
// array form of the record (the three values in field order) reads the same, as the commands'
// argument reader takes it.
class ThresholdsReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(Value::Other); }
  bool boolean(bool) { return scalar(Value::Other); }
  bool number_integer(json::number_integer_t value) {
    if (value < 0) return scalar(Value::Negative, static_cast<double>(value));
    return number_unsigned(static_cast<json::number_unsigned_t>(value));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    unsigned_ = value;
    return scalar(Value::Unsigned, static_cast<double>(value));
  }
  bool number_float(json::number_float_t value, const json::string_t&) { return scalar(Value::Real, value); }
  bool string(json::string_t&) { return scalar(Value::Other); }
  bool binary(json::binary_t&) { return scalar(Value::Other); }

  bool start_object(std::size_t) { return open_container(true); }
  bool end_object() { return close_container(); }
  bool start_array(std::size_t) { return open_container(false); }
  bool end_array() {
    if (depth_ == 1 && in_array_ && elements_ < 3) {
      return fail("invalid length " + std::to_string(elements_) + ", expected struct MetricThresholds with 3 elements");
    }
    return close_container();
  }

  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    field_ = field_named(name);
    if (field_ == Field::Other) return true;
    auto& seen = seen_[static_cast<int>(field_)];
    if (seen) return fail("duplicate field `" + name + "`");
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    return fail(error.what());
  }

  std::expected<MetricThresholds, std::string> result() const {
    if (!error_.empty()) return std::unexpected(error_);
    static constexpr const char* names[] = {"slow_ms", "large_bytes", "error_status_min"};
    for (int i = 0; i < 3; ++i)
      if (!seen_[i]) return std::unexpected(std::string("missing field `") + names[i] + "`");
    return thresholds_;
  }

 private:
  enum class Field { SlowMs = 0, LargeBytes = 1, ErrorStatusMin = 2, Other = 3 };
  enum class Value { Unsigned, Negative, Real, Other };

  static Field field_named(std::string_view name) {
    if (name == "slow_ms") return Field::SlowMs;
    if (name == "large_bytes") return Field::LargeBytes;
    if (name == "error_status_min") return Field::ErrorStatusMin;
    return Field::Other;
  }

  bool open_container(bool is_object) {
    if (depth_ == 0) in_array_ = !is_object;
    if (depth_ == 1 && in_array_ && !next_element()) return false;
    if (depth_ == 1 && field_ != Field::Other) return fail(invalid_type());
    ++depth_;
    return true;
  }

  bool close_container() {
    --depth_;
    return true;
  }

  // The next element of the array form names the field of its position.
  bool next_element() {
    if (elements_ == 3) return fail("expected fewer elements in array");
    field_ = static_cast<Field>(elements_);
    seen_[elements_++] = true;
    return true;
  }

  bool scalar(Value kind, double real = 0.0) {
    if (depth_ == 0) return fail("expected a JSON object");
    if (depth_ > 1) return true;  // inside an ignored member
    if (in_array_ && !next_element()) return false;
    switch (field_) {
      case Field::SlowMs:
        if (kind == Value::Other) return fail(invalid_type());
        thresholds_.slow_ms = real;
        return true;
      case Field::LargeBytes:
        if (kind != Value::Unsigned) return fail(invalid_type());
        thresholds_.large_bytes = unsigned_;
        return true;
      case Field::ErrorStatusMin:
        if (kind != Value::Unsigned || unsigned_ > std::numeric_limits<std::uint16_t>::max())
          return fail(invalid_type());
        thresholds_.error_status_min = static_cast<std::uint16_t>(unsigned_);
        return true;
      case Field::Other: return true;
    }
    return true;
  }

  std::string invalid_type() const {
    static constexpr const char* expected[] = {"a number", "a non-negative 64-bit integer",
                                               "an integer from 0 to 65535"};
    static constexpr const char* names[] = {"slow_ms", "large_bytes", "error_status_min"};
    const int i = static_cast<int>(field_);
    return std::string("invalid value for `") + names[i] + "`, expected " + expected[i];
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  int depth_ = 0;
  bool in_array_ = false;
  int elements_ = 0;  // of the array form, read so far
  Field field_ = Field::Other;
  bool seen_[3] = {false, false, false};
  json::number_unsigned_t unsigned_ = 0;
  MetricThresholds thresholds_;
  std::string error_;
};

}  // namespace

std::string ui_layout_key(std::string_view layout_key) {
  std::string key(kUiLayoutKeyPrefix);
  key += layout_key;
  return key;
}

std::string metric_thresholds_to_json_text(const MetricThresholds& thresholds) {
  return to_json_text(metric_thresholds_to_json<OrderedJson>(thresholds));
}

std::expected<MetricThresholds, std::string> metric_thresholds_from_json(std::string_view text) {
  // The JSON library would skip a leading byte-order mark; the stored form never has one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected a JSON object"));
  ThresholdsReader reader;
  // Strict: anything but white space after the object is an error.
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader,
                                                nlohmann::json::input_format_t::json, true);
  auto result = reader.result();
  if (!parsed && result) return std::unexpected(std::string("invalid JSON"));
  return result;
}

StorageResult<std::optional<std::string>> get_setting(const SharedDatabase& db, std::string_view key) {
  auto conn = db.read();
  return read_single_value(*conn, kSelectSetting, key);
}

StorageResult<void> set_setting(const SharedDatabase& db, std::string_view key, std::string_view value) {
  auto conn = db.lock();
  auto stmt = conn->prepare(kUpsertSetting);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, key);
  stmt->bind(2, value);
  return stmt->run();
}

StorageResult<bool> get_bool_setting(const SharedDatabase& db, std::string_view key) {
  auto value = get_setting(db, key);
  if (!value) return std::unexpected(value.error());
  return *value == "true";
}

StorageResult<void> set_bool_setting(const SharedDatabase& db, std::string_view key, bool value) {
  return set_setting(db, key, value ? "true" : "false");
}

StorageResult<MetricThresholds> load_metric_thresholds(const SharedDatabase& db) {
  auto conn = db.read();
  auto stored = read_single_value(*conn, kSelectThresholds, std::nullopt);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return MetricThresholds{};
  // The record is used whole: one unreadable field means all three defaults.
  return metric_thresholds_from_json(**stored).value_or(MetricThresholds{});
}

StorageResult<void> save_metric_thresholds(const SharedDatabase& db, const MetricThresholds& thresholds) {
  const std::string text = metric_thresholds_to_json_text(thresholds);
  auto conn = db.lock();
  auto stmt = conn->prepare(kUpsertThresholds);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, text);
  return stmt->run();
}

std::uint64_t composer_history_limit_from_setting(const std::optional<std::string>& stored) {
  if (!stored) return kDefaultComposerHistoryLimit;
  std::string_view digits = *stored;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars alone would accept a leading "-" and stop early at other characters.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return kDefaultComposerHistoryLimit;
  std::uint64_t limit = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (error != std::errc{} || end != digits.data() + digits.size()) return kDefaultComposerHistoryLimit;
  return limit;
}

StorageResult<std::uint64_t> load_composer_history_limit(const SharedDatabase& db) {
  auto stored = get_setting(db, kComposerHistoryLimitKey);
  if (!stored) return std::unexpected(stored.error());
  return composer_history_limit_from_setting(*stored);
}

}  // namespace norvanta::storage
