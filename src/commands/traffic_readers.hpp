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
  static ReadResult<storage::Header> read(const Json& value) {
    return decode_struct<storage::Header, std::string, std::string>(value, "Header", {"name", "value"});
  }
};

template <>
struct Reader<storage::QueryParameter> {
  static ReadResult<storage::QueryParameter> read(const Json& value) {
    return decode_struct<storage::QueryParameter, std::string, std::string>(value, "QueryParameter",
                                                                           {"name", "value"});
  }
};

template <>
struct Reader<storage::Tag> {
  static ReadResult<storage::Tag> read(const Json& value) {
    return decode_struct<storage::Tag, std::string, std::optional<std::string>>(value, "Tag", {"name", "color"});
  }
};

}  // namespace norvanta::commands::args
