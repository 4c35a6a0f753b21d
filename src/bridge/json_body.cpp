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
  Parser(std::string_view text, std::span<const std::string> byte_members)
      : text_(text), byte_members_(byte_members) {}

  std::expected<Json, std::string> parse() {
    Json value;
    if (!parse_value(value, 0)) return std::unexpected(std::move(error_));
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

  // After "[".
  bool parse_array(Json& out, int depth) {
    out = Json::array();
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
      Json element;
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
    }
  }

  // After "{".
  bool parse_object(Json& out, int depth) {
    out = Json::object();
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
      Json value;
      if (!(depth == 1 && is_byte_member(key) && read_byte_array(value)) && !parse_value(value, depth)) return false;
      out[key] = std::move(value);  // a repeated key keeps its last value
    }
  }

  bool is_byte_member(std::string_view key) const {
    return std::find(byte_members_.begin(), byte_members_.end(), key) != byte_members_.end();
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
  std::span<const std::string> byte_members_;
  std::size_t index_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json_body(std::string_view text, std::span<const std::string> byte_members) {
  return Parser(text, byte_members).parse();
}

}  // namespace norvanta::bridge
