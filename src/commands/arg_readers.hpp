#pragma once
// Reading command arguments out of JSON values: the typed value readers and the one generic
// record decoder, with their exact refusal texts.
//
// A reader turns one JSON value into a C++ value: `Reader<T>::read(value)` gives the value or the
// refusal text. Readers exist for std::string ("a string"), bool ("a boolean"), std::uint8_t
// ("u8"), std::uint16_t ("u16"), std::uint32_t ("u32"), std::uint64_t ("u64"), USize ("usize"),
// double ("f64"), std::optional<T> (null or absent gives none), std::vector<T> ("a sequence") and
// every record that specialises `Reader` with `decode_struct` (below).
//
// A record (a command's argument record "Args", or a named record such as "Tag") is decoded by
// `decode_fields`/`decode_struct` from either of two forms:
//   - an object: members visited in ascending key order (the parsed object holds each key once);
//     a key naming a field fills it with its reader, other keys are ignored; then fields still
//     empty are settled in field order: optional ones become none, the first required one fails
//     with "missing field `{key}`";
//   - an array: element i is field i; too few elements fail with "invalid length {i}, expected
//     struct {Name} with {N} element(s)", too many with "invalid length {L}, expected fewer
//     elements in array". A record that gained fields after its positional form was fixed names
//     how many elements that form holds (`positional_count`): an array may end after them, and
//     the fields added since (optional ones) become none; N in the text stays the full count;
//   - anything else fails with "invalid type: {description}, expected struct {Name}".
//
// To give a record a reader, specialise Reader next to the record:
//
//   template <> struct commands::args::Reader<storage::Tag> {
//     static ReadResult<storage::Tag> read(const Json& value) {
//       return decode_struct<storage::Tag, std::string, std::optional<std::string>>(
//           value, "Tag", {"name", "color"});
//     }
//   };

#include "core/json_shape.hpp"
#include "core/json_text.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvanta::commands::args {

template <class T>
using ReadResult = std::expected<T, std::string>;

// How a refused value is named: "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"abc\"" (quotes, backslashes and control characters escaped), "sequence", "map".
std::string describe(const Json& value);

// "invalid type: {description}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: {description}, expected {expected}"
std::string invalid_value(const Json& value, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`"
std::string missing_field(std::string_view key);

// An unsigned machine-size integer ("usize"), distinct from std::uint64_t for its refusal texts.
struct USize {
  std::uint64_t value = 0;
  bool operator==(const USize&) const = default;
};

template <class T>
struct Reader;  // specialised below and by the records

// The value of `result` passed through `f`, or its error (g++ 12's std::expected has no transform).
template <class T, class F>
auto map_read(ReadResult<T>&& result, F&& f) -> ReadResult<decltype(f(std::move(*result)))> {
  if (!result) return std::unexpected(std::move(result.error()));
  return f(std::move(*result));
}

// True for readers whose value may be absent (std::optional): absent and null give none.
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <>
struct Reader<std::string> {
  static ReadResult<std::string> read(const Json& value);
};

template <>
struct Reader<bool> {
  static ReadResult<bool> read(const Json& value);
};

// Integers written without fraction or exponent, within 0..max; a negative or larger integer is
// "invalid value", any other value "invalid type".
ReadResult<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view expected);

template <>
struct Reader<std::uint8_t> {
  static ReadResult<std::uint8_t> read(const Json& value) {
    return map_read(read_unsigned(value, 0xFF, "u8"), [](std::uint64_t v) { return static_cast<std::uint8_t>(v); });
  }
};
template <>
struct Reader<std::uint16_t> {
  static ReadResult<std::uint16_t> read(const Json& value) {
    return map_read(read_unsigned(value, 0xFFFF, "u16"), [](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
  }
};
template <>
struct Reader<std::uint32_t> {
  static ReadResult<std::uint32_t> read(const Json& value) {
    return map_read(read_unsigned(value, 0xFFFFFFFF, "u32"), [](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
  }
};
template <>
struct Reader<std::uint64_t> {
  static ReadResult<std::uint64_t> read(const Json& value) {
    return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
};
template <>
struct Reader<USize> {
  static ReadResult<USize> read(const Json& value) {
    return map_read(read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "usize"), [](std::uint64_t v) {
      return USize{v};
    });
  }
};

// Any JSON number, integers included, as a 64-bit real ("f64").
template <>
struct Reader<double> {
  static ReadResult<double> read(const Json& value);
};

template <class T>
struct Reader<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Json& value) {
    if (value.is_null()) return std::optional<T>{};
    return map_read(Reader<T>::read(value), [](T v) { return std::optional<T>(std::move(v)); });
  }
};

// An array whose elements each pass the element reader; the first refused element's text counts.
template <class T>
ReadResult<std::vector<T>> read_sequence(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto item = Reader<T>::read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
struct Reader<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Json& value) { return read_sequence<T>(value); }
};

// Bytes also come as a binary value: the form the bridge's parser (bridge/json_body.hpp) gives an
// argument declared as bytes when its array holds only numbers 0..255, so that no value is built
// per byte.
template <>
struct Reader<std::vector<std::uint8_t>> {
  static ReadResult<std::vector<std::uint8_t>> read(const Json& value);
};

// The shape of the JSON value `Reader<T>` takes, for reading it from a body (core/json_shape.hpp),
// with `Reader<T>`'s refusals. A record's reader gives its own shape as `Reader<T>::shape()`;
// readers of their own without one take any value.
template <class T>
std::function<std::optional<std::string>(const Json&)> refusal_of_reader() {
  return refusal_by([](const Json& value) { return Reader<T>::read(value); });
}

template <class T>
JsonShape reader_shape(JsonShape::Kind kind, std::uint64_t max = 0) {
  JsonShape shape = JsonShape::of(kind, max);
  shape.refusal = refusal_of_reader<T>();
  return shape;
}

template <class T>
struct ShapeOf {
  static JsonShape get() {
    if constexpr (requires { Reader<T>::shape(); }) return Reader<T>::shape();
    else return {};
  }
};
template <>
struct ShapeOf<std::string> {
  static JsonShape get() { return reader_shape<std::string>(JsonShape::Kind::String); }
};
template <>
struct ShapeOf<bool> {
  static JsonShape get() { return reader_shape<bool>(JsonShape::Kind::Boolean); }
};
template <class T>
  requires std::is_unsigned_v<T> && (!std::is_same_v<T, bool>)
struct ShapeOf<T> {
  static JsonShape get() { return reader_shape<T>(JsonShape::Kind::Unsigned, std::numeric_limits<T>::max()); }
};
template <>
struct ShapeOf<USize> {
  static JsonShape get() {
    return reader_shape<USize>(JsonShape::Kind::Unsigned, std::numeric_limits<std::uint64_t>::max());
  }
};
template <>
struct ShapeOf<double> {
  static JsonShape get() { return reader_shape<double>(JsonShape::Kind::Real); }
};
template <class T>
struct ShapeOf<std::optional<T>> {
  static JsonShape get() {
    JsonShape shape = ShapeOf<T>::get();
    shape.nullable = true;
    return shape;
  }
};
template <class T>
struct ShapeOf<std::vector<T>> {
  static JsonShape get() {
    JsonShape shape;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      shape = reader_shape<std::vector<T>>(JsonShape::Kind::Bytes);
      shape.element = std::make_shared<const JsonShape>(ShapeOf<std::uint8_t>::get());
    } else {
      shape = JsonShape::sequence_of(ShapeOf<T>::get());
      shape.refusal = refusal_of_reader<std::vector<T>>();
    }
    return shape;
  }
};

// A list of entries inside a record argument (tags and the like), read as a std::vector<T> is. Its
// shape names it by its key and holds it to `kMaxListEntries` entries (core/json_shape.hpp), so a
// body holding more is refused while it is read.
template <class T>
struct EntryList : std::vector<T> {
  using std::vector<T>::vector;
  EntryList(std::vector<T> items) : std::vector<T>(std::move(items)) {}  // NOLINT: read as a vector
};

template <class T>
struct Reader<EntryList<T>> {
  static ReadResult<EntryList<T>> read(const Json& value) {
    return map_read(read_sequence<T>(value), [](std::vector<T> items) { return EntryList<T>(std::move(items)); });
  }
};
template <class T>
struct ShapeOf<EntryList<T>> {
  static JsonShape get() { return ShapeOf<std::vector<T>>::get(); }
};

template <class T>
inline constexpr bool is_entry_list_v = false;
template <class T>
inline constexpr bool is_entry_list_v<EntryList<T>> = true;

namespace detail {

// The shape of a record's field of type T under `key`: a list of entries is bounded by that name.
template <class T>
JsonShape field_shape(std::string_view key) {
  JsonShape shape = ShapeOf<T>::get();
  if constexpr (is_entry_list_v<T>) shape.bounded_list = std::string(key);
  return shape;
}

std::string record_length_text(std::string_view record_name, std::size_t field_count);

template <class T>
ReadResult<void> read_into(std::optional<T>& slot, const Json& value) {
  auto read = Reader<T>::read(value);
  if (!read) return std::unexpected(std::move(read.error()));
  slot.emplace(std::move(*read));
  return {};
}

template <class T>
ReadResult<void> settle(std::optional<T>& slot, std::string_view key) {
  if (slot) return {};
  if constexpr (is_optional_v<T>) {
    slot.emplace();
    return {};
  } else {
    return std::unexpected(missing_field(key));
  }
}

// Element `index` into its field. An array that ends before it is too short, unless the field was
// added after the positional form was fixed (`index` at or past `positional_count`).
template <class T>
ReadResult<void> read_element(std::optional<T>& slot, const Json& array, std::size_t index, std::string_view key,
                              std::string_view record_name, std::size_t field_count, std::size_t positional_count) {
  if (index < array.size()) return read_into(slot, array[index]);
  if (index >= positional_count) return settle(slot, key);
  return std::unexpected(invalid_length(index, record_length_text(record_name, field_count)));
}

template <class... Ts, std::size_t... I>
ReadResult<std::tuple<Ts...>> decode_fields_impl(const Json& value, std::string_view record_name,
                                                 const std::array<std::string_view, sizeof...(Ts)>& keys,
                                                 std::size_t positional_count, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(Ts);
  std::tuple<std::optional<Ts>...> slots;
  ReadResult<void> status;
  if (value.is_object()) {
    // nlohmann::json keeps object members sorted by key: the visiting order the texts rely on.
    for (auto it = value.begin(); it != value.end() && status; ++it) {
      const std::string& key = it.key();
      ((status && key == keys[I] ? (void)(status = read_into(std::get<I>(slots), it.value())) : (void)0), ...);
    }
    // Then the fields still empty, in field order.
    ((status ? (void)(status = settle(std::get<I>(slots), keys[I])) : (void)0), ...);
    if (!status) return std::unexpected(std::move(status.error()));
  } else if (value.is_array()) {
    ((status ? (void)(status = read_element(std::get<I>(slots), value, I, keys[I], record_name, n, positional_count))
             : (void)0),
     ...);
    if (!status) return std::unexpected(std::move(status.error()));
    if (value.size() > n) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  } else {
    return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
  }
  return std::tuple<Ts...>(std::move(*std::get<I>(slots))...);
}

}  // namespace detail

// Decodes a record of the given field types and keys (in field order) from an object or array;
// `positional_count` is the element count of its positional form when fields were added since.
template <class... Ts>
ReadResult<std::tuple<Ts...>> decode_fields(const Json& value, std::string_view record_name,
                                            const std::array<std::string_view, sizeof...(Ts)>& keys,
                                            std::size_t positional_count = sizeof...(Ts)) {
  return detail::decode_fields_impl<Ts...>(value, record_name, keys, positional_count, std::index_sequence_for<Ts...>{});
}

// The same, building the aggregate T from the fields in order.
template <class T, class... Ts>
ReadResult<T> decode_struct(const Json& value, std::string_view record_name,
                            const std::array<std::string_view, sizeof...(Ts)>& keys,
                            std::size_t positional_count = sizeof...(Ts)) {
  return map_read(decode_fields<Ts...>(value, record_name, keys, positional_count),
                  [](std::tuple<Ts...>&& fields) { return std::make_from_tuple<T>(std::move(fields)); });
}

// The shape of a record decoded by `decode_fields`/`decode_struct` from the given field types and
// keys, refused as `refusal` says (none for a command's argument record, which is never refused
// whole before its reader sees it).
template <class... Ts>
JsonShape struct_shape(const std::array<std::string_view, sizeof...(Ts)>& keys,
                       std::function<std::optional<std::string>(const Json&)> refusal = {}) {
  std::vector<JsonMemberShape> fields;
  [[maybe_unused]] std::size_t i = 0;
  ((fields.push_back({std::string(keys[i]), detail::field_shape<Ts>(keys[i])}), ++i), ...);
  JsonShape shape = JsonShape::record_of(std::move(fields), [](std::size_t length) {
    return invalid_length(length, "fewer elements in array");
  });
  shape.refusal = std::move(refusal);
  return shape;
}

// A record read by `decode_struct` from the field types of the tuple `Fields`: its reader and its
// shape from the one list, for a `Reader` specialisation to forward to.
template <class T, class Fields>
struct StructOf;
template <class T, class... Ts>
struct StructOf<T, std::tuple<Ts...>> {
  using Keys = std::array<std::string_view, sizeof...(Ts)>;
  static ReadResult<T> read(const Json& value, std::string_view record_name, const Keys& keys,
                           std::size_t positional_count = sizeof...(Ts)) {
    return decode_struct<T, Ts...>(value, record_name, keys, positional_count);
  }
  static JsonShape shape(const Keys& keys) { return struct_shape<Ts...>(keys, refusal_of_reader<T>()); }
};

}  // namespace norvanta::commands::args
