#include "bridge/json_body.hpp"

#include "core/hex.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace norvanta::bridge {
namespace {

class Parser {
 public:
  Parser(std::string_view text, std::span<const JsonMemberShape> members) : text_(text), members_(members) {}

  std::expected<Json, std::string> parse() {
    Json value;
    if (!parse_top(value)) return std::unexpected(std::move(error_));
    return value;
  }

 private:
  std::optional<char> peek() const {
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_];
  }
  std::optional<char> next() {
    if (index_ >= text_.size()) return std::nullopt;
    return text_[index_++];
  }
  void skip_whitespace() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++index_;
    }
  }

  // Line (1-based) and column (characters before `at` on its line) of a byte offset.
  bool fail_at(std::size_t at, std::string_view code) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = fmt::format("{} at line {} column {}", code, line, at - line_start);
    return false;
  }
  // At the last consumed character.
  bool fail(std::string_view code) { return fail_at(index_, code); }
  // At the character about to be read.
  bool fail_peek(std::string_view code) { return fail_at(std::min(text_.size(), index_ + 1), code); }

  bool parse_value(Json& out, int depth) {
    skip_whitespace();
    const auto c = peek();
    if (!c) return fail_peek("EOF while parsing a value");
    switch (*c) {
      case 'n': ++index_; if (!parse_ident("ull")) return false; out = nullptr; return true;
      case 't': ++index_; if (!parse_ident("rue")) return false; out = true; return true;
      case 'f': ++index_; if (!parse_ident("alse")) return false; out = false; return true;
      case '-': ++index_; return parse_number(out, false);
      case '"': {
        ++index_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        if (depth + 1 > kMaxJsonDepth) return fail_peek("recursion limit exceeded");
        ++index_;
        return parse_array(out, depth + 1);
      case '{':
        if (depth + 1 > kMaxJsonDepth) return fail_peek("recursion limit exceeded");
        ++index_;
        return parse_object(out, depth + 1);
      default:
        if (*c >= '0' && *c <= '9') return parse_number(out, true);
        return fail_peek("expected value");
    }
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      const auto c = next();
      if (!c) return fail("EOF while parsing a value");
      if (*c != expected) return fail("expected ident");
    }
    return true;
  }

  static bool is_digit(std::optional<char> c) { return c && *c >= '0' && *c <= '9'; }

  bool parse_number(Json& out, bool positive) {
    const std::size_t start = positive ? index_ : index_ - 1;
    const auto first = next();
    if (!first) return fail("EOF while parsing a value");
    if (*first == '0') {
      if (is_digit(peek())) return fail_peek("invalid number");
    } else if (*first >= '1' && *first <= '9') {
      while (is_digit(peek())) ++index_;
    } else {
      return fail("invalid number");
    }
    bool real = false;
    if (peek() == '.') {
      real = true;
      ++index_;
      if (!is_digit(peek())) return peek() ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
      while (is_digit(peek())) ++index_;
    }
    if (peek() == 'e' || peek() == 'E') {
      real = true;
      ++index_;
      if (peek() == '+' || peek() == '-') ++index_;
      const auto digit = next();
      if (!digit) return fail("EOF while parsing a value");
      if (*digit < '0' || *digit > '9') return fail("invalid number");
      while (is_digit(peek())) ++index_;
    }
    const std::string text(text_.substr(start, index_ - start));
    if (!real) {
      errno = 0;
      if (positive) {
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          out = static_cast<std::uint64_t>(value);
          return true;
        }
      } else {
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        // "-0" reads as the real -0.0, as a negative zero has no integer form.
        if (errno == 0 && value != 0) {
          out = static_cast<std::int64_t>(value);
          return true;
        }
      }
      // Too large for 64 bits: read as a real.
    }
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isinf(value)) return fail("number out of range");
    out = value;
    return true;
  }

  // Four hex digits after "\u".
  bool parse_hex4(std::uint32_t& out) {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      return fail("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(text_[index_++]);
      if (digit < 0) return fail("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  // After the opening quote.
  bool parse_string(std::string& out) {
    std::size_t run_start = index_;
    auto flush = [&] {
      out.append(text_.substr(run_start, index_ - run_start));
    };
    while (true) {
      if (index_ >= text_.size()) return fail("EOF while parsing a string");
      const char c = text_[index_];
      if (c == '"') {
        flush();
        ++index_;
        if (!is_valid_utf8(out)) return fail("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        flush();
        ++index_;
        if (!parse_escape(out)) return false;
        run_start = index_;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        ++index_;
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++index_;
    }
  }

  bool parse_escape(std::string& out) {
    const auto c = next();
    if (!c) return fail("EOF while parsing a string");
    switch (*c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (unit < 0xD800 || unit > 0xDBFF) {
      append_utf8(out, unit);
      return true;
    }
    // A leading surrogate needs "\u" and a trailing one.
    for (char expected : {'\\', 'u'}) {
      if (index_ >= text_.size()) return fail("EOF while parsing a string");
      if (text_[index_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t trail = 0;
    if (!parse_hex4(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail("lone leading surrogate in hex escape");
    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00));
    return true;
  }

  // The body itself: with member shapes, an object's members (or an array's elements, the record's
  // fields in order) are read against their arguments' shapes.
  bool parse_top(Json& out) {
    if (members_.empty()) return parse_value(out, 0);
    skip_whitespace();
    if (peek() == '{') {
      ++index_;
      out = Json::object();
      return read_members([&](std::string key) {
        Json value;
        const JsonShape* shape = shape_of(key);
        if (!(shape != nullptr ? read_shaped(value, *shape, 1) : parse_value(value, 1))) return false;
        out[key] = std::move(value);  // a repeated key keeps its last value
        return true;
      });
    }
    if (peek() == '[') {
      ++index_;
      out = Json::array();
      return read_elements([&] {
        Json value;
        const std::size_t field = out.size();
        if (!(field < members_.size() ? read_shaped(value, members_[field].shape, 1) : parse_value(value, 1)))
          return false;
        out.push_back(std::move(value));
        return true;
      });
    }
    return parse_value(out, 0);
  }

  // After "[": the elements in turn, each read by `read_element()`, with the list's refusals.
  template <class ReadElement>
  bool read_elements(ReadElement read_element) {
    bool first = true;
    while (true) {
      skip_whitespace();
      auto c = peek();
      if (!c) return fail_peek("EOF while parsing a list");
      if (*c == ']') {
        ++index_;
        return true;
      }
      if (!first) {
        if (*c != ',') return fail_peek("expected `,` or `]`");
        ++index_;
        skip_whitespace();
        c = peek();
        if (c == ']') return fail_peek("trailing comma");
        if (!c) return fail_peek("EOF while parsing a value");
      }
      first = false;
      if (!read_element()) return false;
    }
  }

  // After "{": the members in turn, each value read by `read_member(key)`, with the object's refusals.
  template <class ReadMember>
  bool read_members(ReadMember read_member) {
    bool first = true;
    while (true) {
      skip_whitespace();
      auto c = peek();
      if (!c) return fail_peek("EOF while parsing an object");
      if (*c == '}') {
        ++index_;
        return true;
      }
      if (!first) {
        if (*c != ',') return fail_peek("expected `,` or `}`");
        ++index_;
        skip_whitespace();
        c = peek();
      }
      first = false;
      if (!c) return fail_peek("EOF while parsing a value");
      if (*c == '}') return fail_peek("trailing comma");
      if (*c != '"') return fail_peek("key must be a string");
      ++index_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_whitespace();
      const auto colon = peek();
      if (!colon) return fail_peek("EOF while parsing an object");
      if (*colon != ':') return fail_peek("expected `:`");
      ++index_;
      if (!read_member(std::move(key))) return false;
    }
  }

  // After "[".
  bool parse_array(Json& out, int depth) {
    out = Json::array();
    return read_elements([&] {
      Json element;
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      return true;
    });
  }

  // After "{".
  bool parse_object(Json& out, int depth) {
    out = Json::object();
    return read_members([&](std::string key) {
      Json value;
      if (!parse_value(value, depth)) return false;
      out[key] = std::move(value);  // a repeated key keeps its last value
      return true;
    });
  }

  // A value checked but not kept: the same refusals as reading it, nothing built beyond one scalar.
  bool skip_value(int depth) {
    skip_whitespace();
    const auto c = peek();
    if (c == '[' || c == '{') {
      if (depth + 1 > kMaxJsonDepth) return fail_peek("recursion limit exceeded");
      ++index_;
      if (c == '[') return read_elements([&] { return skip_value(depth + 1); });
      return read_members([&](std::string) { return skip_value(depth + 1); });
    }
    Json scalar;
    return parse_value(scalar, depth);
  }

  // A value read against the shape its argument takes. A container where a scalar belongs is
  // checked but kept as an empty one of its kind, and a sequence keeps only its first element that
  // does not fit: the argument's reader refuses either with the very text it gives the whole
  // value, and nothing it would refuse is built.
  bool read_shaped(Json& out, const JsonShape& shape, int depth) {
    skip_whitespace();
    const auto c = peek();
    if (shape.kind == JsonShape::Kind::Any || (shape.nullable && c == 'n')) return parse_value(out, depth);
    if (c != '[' && c != '{') return parse_value(out, depth);
    if (c == '[' && shape.kind == JsonShape::Kind::Bytes) {
      if (read_byte_array(out)) return true;
      static const JsonShape kByte = JsonShape::of(JsonShape::Kind::Unsigned, 0xFF);
      return read_sequence(out, kByte, depth, true);
    }
    if (c == '[' && shape.kind == JsonShape::Kind::Sequence) return read_sequence(out, *shape.element, depth, false);
    out = c == '[' ? Json::array() : Json::object();
    return skip_value(depth);
  }

  // At "[": the elements that fit `element` (as one binary value when `bytes`), or only the first
  // that does not; what follows it is checked but not kept.
  bool read_sequence(Json& out, const JsonShape& element, int depth, bool bytes) {
    if (depth + 1 > kMaxJsonDepth) return fail_peek("recursion limit exceeded");
    ++index_;
    out = Json::array();
    std::vector<std::uint8_t> kept_bytes;
    bool refused = false;
    const bool ok = read_elements([&] {
      if (refused) return skip_value(depth + 1);
      Json item;
      if (!read_shaped(item, element, depth + 1)) return false;
      if (!element.fits(item)) {
        out = Json::array({std::move(item)});
        refused = true;
      } else if (bytes) {
        kept_bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
      } else {
        out.push_back(std::move(item));
      }
      return true;
    });
    if (ok && bytes && !refused) out = Json::binary(std::move(kept_bytes));
    return ok;
  }

  const JsonShape* shape_of(std::string_view key) const {
    for (const auto& member : members_)
      if (member.key == key) return &member.shape;
    return nullptr;
  }

  // One number 0..255 as the plain reading takes it (no sign, fraction, exponent or leading zero).
  std::optional<std::uint8_t> read_byte_number() {
    const std::size_t start = index_;
    unsigned value = 0;
    while (is_digit(peek()) && index_ - start < 4) value = value * 10 + static_cast<unsigned>(text_[index_++] - '0');
    const std::size_t digits = index_ - start;
    const auto after = peek();
    const bool plain = digits >= 1 && digits <= 3 && !(digits > 1 && text_[start] == '0') && after != '.' &&
                       after != 'e' && after != 'E' && !is_digit(after);
    if (!plain || value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
  }

  // A non-empty array of numbers 0..255 as one binary value; anything else leaves the text unread
  // for the plain reading (and its refusal texts).
  bool read_byte_array(Json& out) {
    const std::size_t start = index_;
    skip_whitespace();
    std::vector<std::uint8_t> bytes;
    if (peek() == '[') {
      ++index_;
      while (true) {
        skip_whitespace();
        const auto byte = read_byte_number();
        if (!byte) break;
        bytes.push_back(*byte);
        skip_whitespace();
        const auto separator = next();
        if (separator == ']') {
          out = Json::binary(std::move(bytes));
          return true;
        }
        if (separator != ',') break;
      }
    }
    index_ = start;
    return false;
  }

  std::string_view text_;
  std::span<const JsonMemberShape> members_;
  std::size_t index_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json_body(std::string_view text, std::span<const JsonMemberShape> members) {
  return Parser(text, members).parse();
}

}  // namespace norvanta::bridge
