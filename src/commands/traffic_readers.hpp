#pragma once
// Argument readers of the small traffic records: `Header`, `QueryParameter` and `Tag`, each read
// from an object ("name"/"value", "name"/"color"; other keys skipped, keys matched exactly) or from
// an array of its two fields. A Tag's colour may be null or left out of the object, but the array
// form needs both elements. Refusals carry the JSON reader's texts, such as "missing field `name`"
// or "invalid length 1, expected struct Header with 2 elements".

#include "commands/arg_readers.hpp"
#include "storage/traffic_model.hpp"

#include <optional>
#include <string>

namespace norvanta::commands::args {

template <>
struct Reader<storage::Header> {
  using Struct = StructOf<storage::Header, std::tuple<std::string, std::string>>;
  static constexpr Struct::Keys kKeys{"name", "value"};
  static ReadResult<storage::Header> read(const Json& value) { return Struct::read(value, "Header", kKeys); }
  static JsonShape shape() { return Struct::shape(kKeys); }
};

template <>
struct Reader<storage::QueryParameter> {
  using Struct = StructOf<storage::QueryParameter, std::tuple<std::string, std::string>>;
  static constexpr Struct::Keys kKeys{"name", "value"};
  static ReadResult<storage::QueryParameter> read(const Json& value) { return Struct::read(value, "QueryParameter", kKeys); }
  static JsonShape shape() { return Struct::shape(kKeys); }
};

template <>
struct Reader<storage::Tag> {
  using Struct = StructOf<storage::Tag, std::tuple<std::string, std::optional<std::string>>>;
  static constexpr Struct::Keys kKeys{"name", "color"};
  static ReadResult<storage::Tag> read(const Json& value) { return Struct::read(value, "Tag", kKeys); }
  static JsonShape shape() { return Struct::shape(kKeys); }
};

}  // namespace norvanta::commands::args
