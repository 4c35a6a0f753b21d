#pragma once
// The kind of JSON value a reader of arguments takes, known before the value is read: a reader of
// request bodies checks each argument against it while it reads, so that a value its reader would
// refuse anyway is never built (a 150 MB array where a text belongs costs nothing but its text),
// and the reading can end at the first element the reader refuses.
//
// A shape is a tree: plain values (text, flag, numbers, bytes), sequences of one shape, records
// with their fields, unions tagged by one member, and enumerations. Each shape carries the text
// its reader gives a refused value (`refusal`), so that the refusal can be given where it is met.
//
// A list inside a record (headers, query parameters, cookies, form fields, tags, variables) holds at
// most `kMaxListEntries` entries: its shape names it, so that a longer one is refused by that name
// after that many entries, and what an argument costs stays a few times its size.

#include "core/json_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvanta {

struct JsonMemberShape;

inline constexpr std::size_t kMaxListEntries = 10'000;

// The refusal of a list of more than `kMaxListEntries` entries, naming it by its key: "The list
// `headers` has more than 10,000 entries; the limit is 10,000."
std::string too_many_entries(std::string_view list);

struct JsonShape {
  enum class Kind {
    Any,       // any value, built as it is
    String,
    Boolean,
    Unsigned,  // an integer 0..max
    Real,      // any number
    Bytes,     // an array of integers 0..255 (`element` gives the byte's shape)
    Sequence,  // an array whose elements have the shape `element`
    Record,    // an object of `fields` by key, or an array of them by position
    Union,     // a record whose fields depend on its tag (`tag_key`, or the first element)
    Enum,      // a name, or an object holding the name as its one key
  };
  Kind kind = Kind::Any;
  bool nullable = false;  // null is taken too (an optional value)
  std::uint64_t max = 0;
  std::shared_ptr<const JsonShape> element;
  // Sequences that are lists inside a record: their key, and a refusal past `kMaxListEntries`.
  std::string bounded_list;

  // Records: the fields in order; a member of another key is dropped unread, as its reader skips it.
  std::shared_ptr<const std::vector<JsonMemberShape>> fields;
  // Records and union variants: the refusal of an array of this total length, longer than `fields`.
  // Enumerations whose reader names the number of keys of an object form holding more than one:
  // the refusal of that many different keys (without it, an object's first two keys are kept).
  std::function<std::string(std::size_t length)> too_long;

  // Unions: the tag's key in the object form (the first element in the array form), the tag's
  // shape, and the record of each variant by its tag (fields after the tag in the array form);
  // with `tag_index`, a variant may also be named by its position in `variants`.
  std::string tag_key;
  std::shared_ptr<const JsonShape> tag;
  std::shared_ptr<const std::vector<std::pair<std::string, JsonShape>>> variants;
  bool tag_index = false;

  // The value's faults are not the argument reader's to refuse but the command's to answer, in
  // words of its own (a file's fault placed in the file): nothing within it ends the reading, and
  // what its reader refuses is kept for it in the smallest form that it refuses alike.
  bool defer_refusals = false;

  // The reader's refusal of a value at this level (for a container, an empty one of its kind
  // stands for it), or none when it takes the value.
  std::function<std::optional<std::string>(const Json& value)> refusal;

  static JsonShape of(Kind kind, std::uint64_t max = 0) {
    JsonShape shape;
    shape.kind = kind;
    shape.max = max;
    return shape;
  }
  static JsonShape sequence_of(JsonShape element) {
    JsonShape shape = of(Kind::Sequence);
    shape.element = std::make_shared<const JsonShape>(std::move(element));
    return shape;
  }
  // A list inside a record, named by its key: at most `kMaxListEntries` elements.
  static JsonShape bounded_list_of(JsonShape element, std::string key) {
    JsonShape shape = sequence_of(std::move(element));
    shape.bounded_list = std::move(key);
    return shape;
  }
  static JsonShape record_of(std::vector<JsonMemberShape> fields, std::function<std::string(std::size_t)> too_long);

  // Whether a value read against this shape is one its reader may take at this level (the
  // elements of containers are checked as they are read).
  bool fits(const Json& value) const {
    if (nullable && value.is_null()) return true;
    switch (kind) {
      case Kind::Any: return true;
      case Kind::String: return value.is_string();
      case Kind::Boolean: return value.is_boolean();
      case Kind::Unsigned: return value.is_number_unsigned() && value.get<std::uint64_t>() <= max;
      case Kind::Real: return value.is_number();
      case Kind::Bytes: return value.is_binary();
      case Kind::Sequence: return value.is_array();
      case Kind::Record:
      case Kind::Union: return value.is_array() || value.is_object();
      case Kind::Enum: return value.is_string() || value.is_object();
    }
    return true;
  }

  // The reader's text for a value that does not fit.
  std::string refusal_of(const Json& value) const {
    if (refusal) {
      if (auto text = refusal(value)) return *text;
    }
    return "invalid type: unexpected value";
  }
};

// The refusals of a reader that gives a value or its refusal text (`read(value)`), as a shape's.
template <class Read>
std::function<std::optional<std::string>(const Json&)> refusal_by(Read read) {
  return [read = std::move(read)](const Json& value) -> std::optional<std::string> {
    auto result = read(value);
    if (result) return std::nullopt;
    return std::move(result.error());
  };
}

// A member of a record (or a top-level argument) and the shape its value takes.
struct JsonMemberShape {
  std::string key;
  JsonShape shape;
};

inline JsonShape JsonShape::record_of(std::vector<JsonMemberShape> fields,
                                      std::function<std::string(std::size_t)> too_long) {
  JsonShape shape = of(Kind::Record);
  shape.fields = std::make_shared<const std::vector<JsonMemberShape>>(std::move(fields));
  shape.too_long = std::move(too_long);
  return shape;
}

}  // namespace norvanta
