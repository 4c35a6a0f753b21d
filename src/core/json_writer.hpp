#pragma once
// A JSON writer that appends compact text straight to an output string, for results that carry
// bodies: a body of n bytes is written as n numbers without ever building a value per byte, and no
// large member is copied on its way out.
//
// The writer knows the key order of its road: `KeyOrder::Declared` writes members in the order a
// record names them (the desktop channel), `KeyOrder::Sorted` in ascending byte order of their keys
// (the browser bridge). A record is written once against `ObjectWriter` and both orders fall out;
// in the sorted order each member's value is kept as a small action (a copy of a scalar, a moved
// temporary, a reference to the record's own data) and run once the object's last key is known.
// The text is the same, byte for byte, as `to_json_text` of the equivalent value tree.
//
//   writer.object([&](ObjectWriter& out) {
//     out.member("id", event.id.to_string());              // a temporary is moved in
//     out.member("url", event.request.url);                // the record's own text is referenced
//     out.member("body", [&](JsonWriter& w) { write_body(w, event.request.body); });
//     out.member("tags", tag_json<OrderedJson>(tag));      // a small tree, in this road's order
//   });

#include "core/json_text.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvanta {

enum class KeyOrder { Declared, Sorted };

class ObjectWriter;

class JsonWriter {
 public:
  JsonWriter(std::string& out, KeyOrder order) : out_(out), order_(order) {}

  KeyOrder key_order() const { return order_; }
  std::string& text() { return out_; }

  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void real(double value) { out_ += real_to_json_text(value); }
  void string(std::string_view text) { append_json_string(out_, text); }
  // An array of numbers 0..255, one per byte; the text's room is reserved in one step.
  void byte_values(std::span<const std::uint8_t> bytes);
  // A value tree, its objects' members in this writer's order.
  void tree(const OrderedJson& value);

  // `write_members(ObjectWriter&)` names the members; the object is closed when it returns.
  template <class Fn>
  void object(Fn&& write_members);
  // One element per item, each written by `write_item(JsonWriter&, const Item&)`.
  template <class Range, class Fn>
  void array(const Range& items, Fn&& write_item);

 private:
  std::string& out_;
  KeyOrder order_;
};

namespace json_writer_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace json_writer_detail

// Writes a scalar, a text, an optional (null when absent) or a tree.
template <class T>
void write_json_value(JsonWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    writer.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    writer.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.unsigned_integer(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    writer.real(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    writer.string(value);
  } else if constexpr (json_writer_detail::IsOptional<T>::value) {
    if (value) write_json_value(writer, *value);
    else writer.null();
  } else {
    static_assert(std::is_same_v<T, OrderedJson>, "no JSON form for this type");
    writer.tree(value);
  }
}

class ObjectWriter {
 public:
  // A value (see `write_json_value`) or a function `void(JsonWriter&)` that writes it. Scalars and
  // temporaries are kept by value; a text, optional or tree passed as an lvalue is referenced, so
  // it must live until the enclosing `JsonWriter::object` returns (a record's field does; a local
  // of the members function does not: move it in).
  template <class V>
  void member(std::string_view key, V&& value);

 private:
  friend class JsonWriter;
  using Action = std::move_only_function<void(JsonWriter&)>;
  struct Pending {
    std::string_view key;
    Action write;
  };

  explicit ObjectWriter(JsonWriter& writer) : writer_(writer) {}
  void key(std::string_view key);
  void finish();  // the sorted road writes its kept members here

  JsonWriter& writer_;
  bool first_ = true;
  std::vector<Pending> pending_;
};

template <class V>
void ObjectWriter::member(std::string_view key_text, V&& value) {
  using T = std::remove_cvref_t<V>;
  if constexpr (std::is_invocable_v<T&, JsonWriter&>) {
    if (writer_.key_order() == KeyOrder::Declared) {
      key(key_text);
      value(writer_);
    } else {
      pending_.push_back({key_text, Action(std::forward<V>(value))});
    }
  } else if (writer_.key_order() == KeyOrder::Declared) {
    key(key_text);
    write_json_value(writer_, value);
  } else if constexpr (std::is_lvalue_reference_v<V> && !std::is_array_v<T> && !std::is_arithmetic_v<T>) {
    pending_.push_back({key_text, [&value](JsonWriter& w) { write_json_value(w, value); }});
  } else if constexpr (std::is_array_v<T>) {
    pending_.push_back({key_text, [text = std::string_view(value)](JsonWriter& w) { w.string(text); }});
  } else {
    pending_.push_back({key_text, [kept = T(std::forward<V>(value))](JsonWriter& w) { write_json_value(w, kept); }});
  }
}

template <class Fn>
void JsonWriter::object(Fn&& write_members) {
  out_.push_back('{');
  ObjectWriter members(*this);
  write_members(members);
  members.finish();
  out_.push_back('}');
}

template <class Range, class Fn>
void JsonWriter::array(const Range& items, Fn&& write_item) {
  out_.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out_.push_back(',');
    first = false;
    write_item(*this, item);
  }
  out_.push_back(']');
}

// The whole text of what `write(JsonWriter&)` writes, in `order`.
template <class Fn>
std::string json_text_of(KeyOrder order, Fn&& write) {
  std::string out;
  JsonWriter writer(out, order);
  write(writer);
  return out;
}

}  // namespace norvanta
