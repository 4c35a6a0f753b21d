#pragma once
// The kind of JSON value a reader of arguments takes, known before the value is read: a reader of
// request bodies checks each argument against it while it reads, so that a value its reader would
// refuse anyway is never built (a 150 MB array where a text belongs costs nothing but its text).

#include "core/json_text.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace norvanta {

struct JsonShape {
  enum class Kind {
    Any,       // any value (a record: its reader looks inside)
    String,
    Boolean,
    Unsigned,  // an integer 0..max
    Real,      // any number
    Bytes,     // an array of integers 0..255
    Sequence,  // an array whose elements have the shape `element`
  };
  Kind kind = Kind::Any;
  bool nullable = false;  // null is taken too (an optional value)
  std::uint64_t max = 0;
  std::shared_ptr<const JsonShape> element;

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

  // Whether a value read against this shape is one its reader takes at this level (a sequence's
  // elements are checked as they are read).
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
    }
    return true;
  }
};

// A top-level member of a request body and the shape its argument takes.
struct JsonMemberShape {
  std::string key;
  JsonShape shape;
};

}  // namespace norvanta
