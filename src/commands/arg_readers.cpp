#include "commands/arg_readers.hpp"

#include "core/debug_text.hpp"
#include "core/json_text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace norvanta::commands::args {
namespace {

// The real in plain decimal notation with the fewest significant digits that read back as the
// same value, padded with zeros, never an exponent; an integral value keeps ".0" (10.0,
// 18446744073709552000.0, 0.00015).
std::string real_description(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return shortest_real_text(value, RealExponent::Never);
}

}  // namespace

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", real_description(value.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

ReadResult<std::string> Reader<std::string>::read(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

ReadResult<std::vector<std::uint8_t>> Reader<std::vector<std::uint8_t>>::read(const Json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  return read_sequence<std::uint8_t>(value);
}

ReadResult<bool> Reader<bool>::read(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) return std::unexpected(invalid_value(value, expected));
    return number;
  }
  if (value.is_number_integer()) {  // a value built in code as a signed integer, or a negative one
    const auto number = value.get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > max) return std::unexpected(invalid_value(value, expected));
    return static_cast<std::uint64_t>(number);
  }
  return std::unexpected(invalid_type(value, expected));
}

ReadResult<double> Reader<double>::read(const Json& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

namespace detail {

std::string record_length_text(std::string_view record_name, std::size_t field_count) {
  return fmt::format("struct {} with {} element{}", record_name, field_count, field_count == 1 ? "" : "s");
}

}  // namespace detail

}  // namespace norvanta::commands::args
