#include "har/har_reader.hpp"

#include "core/hex.hpp"
#include "core/json_text.hpp"
#include "core/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace norvanta::har {
namespace {

// Unwinds the reader to `har_file_from_json` at the first error; never leaves this file.
struct ReadFailure {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw ReadFailure{std::move(message)}; }

// The fields of one record: its name in errors, its keys in field order, which are required, and
// how each is read (specialised per record below).
template <class Record>
struct RecordSpec;

// How many leading fields the positional (array) form holds: all of them, unless the record has
// extension fields ("_error", the timings' "_tcp_connect" and others) that only its object form
// carries.
template <class Spec>
constexpr std::size_t positional_field_count() {
  if constexpr (requires { Spec::positional_fields; }) return Spec::positional_fields;
  else return Spec::keys.size();
}

struct NumberToken {
  std::string_view text;
  bool integral = true;  // no fraction and no exponent
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t position() const { return pos_; }

  void skip_byte_order_mark() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  void expect_end() {
    skip_ws();
    if (pos_ < text_.size()) fail("trailing characters");
  }

  // ---- typed values ----

  void read(std::string& out) {
    skip_ws();
    if (peek() != '"') type_error("a string");
    out.clear();
    scan_string(&out);
  }

  void read(double& out) {
    skip_ws();
    const int c = peek();
    if (c != '-' && !is_digit(c)) type_error("f64");
    out = to_double(scan_number().text);
  }

  void read(bool& out) {
    skip_ws();
    if (text_.substr(pos_).starts_with("true")) {
      pos_ += 4;
      out = true;
    } else if (text_.substr(pos_).starts_with("false")) {
      pos_ += 5;
      out = false;
    } else {
      type_error("a boolean");
    }
  }

  void read(std::uint16_t& out) {
    auto digits = read_integer("u16");
    if (digits.starts_with('-')) invalid_value(digits, "u16");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || value > 0xFFFF) invalid_value(digits, "u16");
    out = static_cast<std::uint16_t>(value);
  }

  void read(std::int64_t& out) {
    auto digits = read_integer("i64");
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc()) {
      // Beyond the range: too large is an invalid value, too small a number of another kind.
      if (digits.starts_with('-')) fail("invalid type: integer `" + std::string(digits) + "`, expected i64");
      invalid_value(digits, "i64");
    }
    out = value;
  }

  template <class T>
  void read(std::optional<T>& out) {
    skip_ws();
    if (text_.substr(pos_).starts_with("null")) {
      pos_ += 4;
      out.reset();
      return;
    }
    out.emplace();
    read(*out);
  }

  // An extension field another tool may give in a shape of its own: a string is taken, any other
  // value skipped.
  void read_text_if_string(std::optional<std::string>& out) {
    skip_ws();
    out.reset();
    if (peek() != '"') {
      skip_value();
      return;
    }
    out.emplace();
    scan_string(&*out);
  }

  // The same for a number.
  void read_number_if_number(std::optional<double>& out) {
    skip_ws();
    out.reset();
    const int c = peek();
    if (c != '-' && !is_digit(c)) {
      skip_value();
      return;
    }
    out = to_double(scan_number().text);
  }

  // The same for a list of strings: taken when every element is one.
  void read_texts_if_strings(std::vector<std::string>& out) {
    skip_ws();
    out.clear();
    const std::size_t start = pos_;
    if (peek() == '[') {
      ++pos_;
      skip_ws();
      while (peek() == '"') {
        scan_string(&out.emplace_back());
        skip_ws();
        if (peek() == ']') {
          ++pos_;
          return;
        }
        if (peek() != ',') break;
        ++pos_;
        skip_ws();
      }
      if (out.empty() && peek() == ']') {
        ++pos_;
        return;
      }
    }
    out.clear();
    pos_ = start;
    skip_value();
  }

  template <class Record>
  void read(std::vector<Record>& out) {
    skip_ws();
    if (peek() != '[') type_error("a sequence");
    ++pos_;
    out.clear();
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return;
    }
    while (true) {
      read(out.emplace_back());
      skip_ws();
      const int c = peek();
      if (c == ',') {
        ++pos_;
        skip_ws();
        if (peek() == ']') fail("trailing comma");
      } else if (c == ']') {
        ++pos_;
        return;
      } else {
        fail(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
      }
    }
  }

  void read(HarCache&) {
    skip_ws();
    const int c = peek();
    if (c == '{') {
      skip_value();
    } else if (c == '[') {
      ++pos_;
      skip_ws();
      if (peek() != ']') fail("trailing characters");
      ++pos_;
    } else {
      type_error("struct HarCache");
    }
  }

  template <class Record>
    requires requires { RecordSpec<Record>::keys; }
  void read(Record& out) {
    using Spec = RecordSpec<Record>;
    skip_ws();
    const int c = peek();
    if (c == '{') {
      read_object(out);
    } else if (c == '[') {
      read_positional(out);
    } else {
      type_error("struct " + std::string(Spec::name));
    }
  }

  // ---- skipping ----

  // Skips one well-formed JSON value of any depth, keeping the open brackets in a heap-allocated
  // stack instead of recursing.
  void skip_value() {
    std::string closers;
    while (true) {
      skip_ws();
      const int c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skip_ws();
        const char closer = c == '{' ? '}' : ']';
        if (peek() == closer) {
          ++pos_;
        } else {
          closers.push_back(closer);
          if (closer == '}') read_key_and_colon();
          continue;
        }
      } else {
        skip_scalar();
      }
      // After a value: close what ends here, or go on with the next member or element.
      while (!closers.empty()) {
        skip_ws();
        const int next = peek();
        if (next == closers.back()) {
          ++pos_;
          closers.pop_back();
          continue;
        }
        if (next != ',') {
          if (next < 0) fail(closers.back() == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
          fail(closers.back() == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        ++pos_;
        skip_ws();
        if (peek() == closers.back()) fail("trailing comma");
        if (closers.back() == '}') read_key_and_colon();
        break;
      }
      if (closers.empty()) return;
    }
  }

 private:
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  void expect_literal(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) {
      if (pos_ + word.size() > text_.size() && word.starts_with(text_.substr(pos_))) fail("EOF while parsing a value");
      fail("expected value");
    }
    pos_ += word.size();
  }

  void skip_scalar() {
    const int c = peek();
    if (c == '"') scan_string(nullptr);
    else if (c == 't') expect_literal("true");
    else if (c == 'f') expect_literal("false");
    else if (c == 'n') expect_literal("null");
    else if (c == '-' || is_digit(c)) scan_number();
    else if (c < 0) fail("EOF while parsing a value");
    else fail("expected value");
  }

  // Reads an object key (a string) and the colon after it; returns the key.
  std::string read_key_and_colon() {
    skip_ws();
    const int c = peek();
    if (c < 0) fail("EOF while parsing an object");
    if (c != '"') fail("key must be a string");
    std::string key;
    scan_string(&key);
    skip_ws();
    if (peek() != ':') fail(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return key;
  }

  // Reads the string at the cursor (which is on its opening quote), resolving escapes into `out`
  // when it is given.
  void scan_string(std::string* out) {
    ++pos_;
    while (true) {
      // Copy the run of plain bytes at once.
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++pos_;
      }
      if (out != nullptr) out->append(text_.data() + start, pos_ - start);
      const int c = peek();
      if (c < 0) fail("EOF while parsing a string");
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;  // the backslash
      const int e = peek();
      if (e < 0) fail("EOF while parsing a string");
      ++pos_;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          const char32_t code_point = read_unicode_escape();
          if (out != nullptr) append_utf8(*out, code_point);
          continue;
        }
        default: fail("invalid escape");
      }
      if (out != nullptr) out->push_back(plain);
    }
  }

  unsigned read_hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      if (c < 0) fail("EOF while parsing a string");
      const int digit = hex_digit_value(c);
      if (digit < 0) fail("invalid escape");
      value = value * 16 + static_cast<unsigned>(digit);
      ++pos_;
    }
    return value;
  }

  // After "\u": one code point; a surrogate pair is joined, a lone surrogate becomes U+FFFD.
  char32_t read_unicode_escape() {
    const unsigned first = read_hex4();
    if (first < 0xD800 || first > 0xDFFF) return first;
    if (first >= 0xDC00 || !text_.substr(pos_).starts_with("\\u")) return 0xFFFD;
    const std::size_t saved = pos_;
    pos_ += 2;
    const unsigned second = read_hex4();
    if (second < 0xDC00 || second > 0xDFFF) {
      pos_ = saved;  // the next escape stands on its own
      return 0xFFFD;
    }
    return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  }

  // A number by the JSON grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  NumberToken scan_number() {
    const std::size_t start = pos_;
    NumberToken token;
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      fail(peek() < 0 ? "EOF while parsing a value" : "invalid number");
    }
    if (peek() == '.') {
      token.integral = false;
      ++pos_;
      if (!is_digit(peek())) fail(peek() < 0 ? "EOF while parsing a value" : "invalid number");
      while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      token.integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) fail(peek() < 0 ? "EOF while parsing a value" : "invalid number");
      while (is_digit(peek())) ++pos_;
    }
    token.text = text_.substr(start, pos_ - start);
    return token;
  }

  // The nearest double; a magnitude beyond the double range gives an infinity, one below it zero.
  static double to_double(std::string_view number) {
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc()) return value;
    const bool negative = number.starts_with('-');
    const double sign = negative ? -1.0 : 1.0;
    return decimal_exponent(number) > 0 ? sign * std::numeric_limits<double>::infinity() : sign * 0.0;
  }

  // The power of ten of the leading significant digit of a JSON number.
  static long long decimal_exponent(std::string_view number) {
    long long integer_digits = 0;
    long long first_significant = -1;  // index among all mantissa digits
    long long index = 0;
    bool in_fraction = false;
    std::size_t i = number.starts_with('-') ? 1 : 0;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
      if (number[i] == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++integer_digits;
      if (first_significant < 0 && number[i] != '0') first_significant = index;
      ++index;
    }
    long long exponent = 0;
    if (i < number.size()) {
      std::string_view digits = number.substr(i + 1);
      const bool negative = digits.starts_with('-');
      if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
      for (char d : digits) exponent = std::min<long long>(exponent * 10 + (d - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    if (first_significant < 0) return std::numeric_limits<long long>::min();
    return integer_digits - first_significant - 1 + exponent;
  }

  // The digits of an integer written without fraction or exponent.
  std::string_view read_integer(std::string_view expected) {
    skip_ws();
    const int c = peek();
    if (c != '-' && !is_digit(c)) type_error(expected);
    const NumberToken token = scan_number();
    if (!token.integral) {
      fail("invalid type: floating point `" + real_to_json_text(to_double(token.text)) + "`, expected " +
           std::string(expected));
    }
    return token.text;
  }

  [[noreturn]] void invalid_value(std::string_view digits, std::string_view expected) {
    fail("invalid value: integer `" + std::string(digits) + "`, expected " + std::string(expected));
  }

  // Names the value at the cursor (reading it) and fails with "invalid type: {value}, expected {x}".
  [[noreturn]] void type_error(std::string_view expected) {
    fail("invalid type: " + describe_value() + ", expected " + std::string(expected));
  }

  std::string describe_value() {
    const int c = peek();
    switch (c) {
      case 'n': expect_literal("null"); return "null";
      case 't': expect_literal("true"); return "boolean `true`";
      case 'f': expect_literal("false"); return "boolean `false`";
      case '[': return "sequence";
      case '{': return "map";
      case '"': {
        std::string text;
        scan_string(&text);
        std::string quoted;
        append_json_string(quoted, text);
        return "string " + quoted;
      }
      default: break;
    }
    if (c == '-' || is_digit(c)) {
      const NumberToken token = scan_number();
      if (token.integral) return "integer `" + std::string(token.text) + "`";
      return "floating point `" + real_to_json_text(to_double(token.text)) + "`";
    }
    fail(c < 0 ? "EOF while parsing a value" : "expected value");
  }

  template <class Record>
  void read_object(Record& out) {
    using Spec = RecordSpec<Record>;
    constexpr std::size_t n = Spec::keys.size();
    std::array<bool, n> seen{};
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      while (true) {
        const std::string key = read_key_and_colon();
        std::size_t index = n;
        for (std::size_t i = 0; i < n; ++i)
          if (Spec::keys[i] == key) index = i;
        if (index == n) {
          skip_value();
        } else {
          if (seen[index]) fail("duplicate field `" + key + "`");
          seen[index] = true;
          Spec::read_field(*this, out, index);
        }
        skip_ws();
        const int c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c != ',') fail(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (peek() == '}') fail("trailing comma");
      }
    }
    for (std::size_t i = 0; i < n; ++i)
      if (!seen[i] && Spec::required[i]) fail("missing field `" + std::string(Spec::keys[i]) + "`");
  }

  template <class Record>
  void read_positional(Record& out) {
    using Spec = RecordSpec<Record>;
    constexpr std::size_t n = positional_field_count<Spec>();
    ++pos_;
    for (std::size_t i = 0; i < n; ++i) {
      skip_ws();
      if (i > 0) {
        const int c = peek();
        if (c == ',') {
          ++pos_;
          skip_ws();
          if (peek() == ']') fail("trailing comma");
        } else if (c != ']') {
          fail(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
        }
      }
      if (peek() == ']') {
        ++pos_;
        fail("invalid length " + std::to_string(i) + ", expected struct " + std::string(Spec::name) + " with " +
             std::to_string(n) + (n == 1 ? " element" : " elements"));
      }
      Spec::read_field(*this, out, i);
    }
    skip_ws();
    if (peek() != ']') {
      if (peek() < 0) fail("EOF while parsing a list");
      fail("trailing characters");
    }
    ++pos_;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

template <>
struct RecordSpec<HarCookie> {
  static constexpr std::string_view name = "HarCookie";
  static constexpr std::array<std::string_view, 7> keys{"name",    "value",    "path",  "domain",
                                                        "expires", "httpOnly", "secure"};
  static constexpr std::array<bool, 7> required{true, true, false, false, false, false, false};
  static void read_field(Reader& r, HarCookie& c, std::size_t i) {
    switch (i) {
      case 0: r.read(c.name); break;
      case 1: r.read(c.value); break;
      case 2: r.read(c.path); break;
      case 3: r.read(c.domain); break;
      case 4: r.read(c.expires); break;
      case 5: r.read(c.http_only); break;
      default: r.read(c.secure); break;
    }
  }
};

template <>
struct RecordSpec<HarNameValue> {
  static constexpr std::string_view name = "HarNameValue";
  static constexpr std::array<std::string_view, 2> keys{"name", "value"};
  static constexpr std::array<bool, 2> required{true, true};
  static void read_field(Reader& r, HarNameValue& v, std::size_t i) { r.read(i == 0 ? v.name : v.value); }
};

template <>
struct RecordSpec<HarPostData> {
  static constexpr std::string_view name = "HarPostData";
  static constexpr std::array<std::string_view, 2> keys{"mimeType", "text"};
  static constexpr std::array<bool, 2> required{true, false};
  static void read_field(Reader& r, HarPostData& p, std::size_t i) {
    if (i == 0) r.read(p.mime_type);
    else r.read(p.text);
  }
};

template <>
struct RecordSpec<HarContent> {
  static constexpr std::string_view name = "HarContent";
  static constexpr std::array<std::string_view, 5> keys{"size", "mimeType", "text", "encoding", "comment"};
  static constexpr std::array<bool, 5> required{true, true, false, false, false};
  static void read_field(Reader& r, HarContent& c, std::size_t i) {
    switch (i) {
      case 0: r.read(c.size); break;
      case 1: r.read(c.mime_type); break;
      case 2: r.read(c.text); break;
      case 3: r.read(c.encoding); break;
      default: r.read(c.comment); break;
    }
  }
};

template <>
struct RecordSpec<HarResponse> {
  static constexpr std::string_view name = "HarResponse";
  static constexpr std::array<std::string_view, 10> keys{"status",  "statusText",  "httpVersion",
                                                         "cookies", "headers",     "content",
                                                         "redirectURL", "headersSize", "bodySize", "_error"};
  static constexpr std::array<bool, 10> required{true, true, true, true, true, true, true, true, true, false};
  static constexpr std::size_t positional_fields = 9;
  static void read_field(Reader& r, HarResponse& s, std::size_t i) {
    switch (i) {
      case 0: r.read(s.status); break;
      case 1: r.read(s.status_text); break;
      case 2: r.read(s.http_version); break;
      case 3: r.read(s.cookies); break;
      case 4: r.read(s.headers); break;
      case 5: r.read(s.content); break;
      case 6: r.read(s.redirect_url); break;
      case 7: r.read(s.headers_size); break;
      case 8: r.read(s.body_size); break;
      default: r.read_text_if_string(s.error); break;
    }
  }
};

template <>
struct RecordSpec<HarRequest> {
  static constexpr std::string_view name = "HarRequest";
  static constexpr std::array<std::string_view, 9> keys{"method",      "url",      "httpVersion",
                                                        "cookies",     "headers",  "queryString",
                                                        "postData",    "headersSize", "bodySize"};
  static constexpr std::array<bool, 9> required{true, true, true, true, true, true, false, true, true};
  static void read_field(Reader& r, HarRequest& q, std::size_t i) {
    switch (i) {
      case 0: r.read(q.method); break;
      case 1: r.read(q.url); break;
      case 2: r.read(q.http_version); break;
      case 3: r.read(q.cookies); break;
      case 4: r.read(q.headers); break;
      case 5: r.read(q.query_string); break;
      case 6: r.read(q.post_data); break;
      case 7: r.read(q.headers_size); break;
      default: r.read(q.body_size); break;
    }
  }
};

template <>
struct RecordSpec<HarTimings> {
  static constexpr std::string_view name = "HarTimings";
  static constexpr std::array<std::string_view, 10> keys{"blocked", "dns",          "connect",     "send",
                                                         "wait",    "receive",      "ssl",         "_tcp_connect",
                                                         "_tunnel_ssl", "_unmeasured"};
  // blocked, dns, connect and ssl are optional in HAR 1.2, and browsers leave them out.
  static constexpr std::array<bool, 10> required{false, false, false, true, true, true, false, false, false, false};
  static constexpr std::size_t positional_fields = 7;
  static void read_field(Reader& r, HarTimings& t, std::size_t i) {
    switch (i) {
      case 0: r.read(t.blocked); break;
      case 1: r.read(t.dns); break;
      case 2: r.read(t.connect); break;
      case 3: r.read(t.send); break;
      case 4: r.read(t.wait); break;
      case 5: r.read(t.receive); break;
      case 6: r.read(t.ssl); break;
      case 7: r.read_number_if_number(t.tcp_connect); break;
      case 8: r.read_number_if_number(t.tunnel_ssl); break;
      default: r.read_texts_if_strings(t.unmeasured); break;
    }
  }
};

template <>
struct RecordSpec<HarEntry> {
  static constexpr std::string_view name = "HarEntry";
  static constexpr std::array<std::string_view, 8> keys{"startedDateTime", "time",     "request",         "response",
                                                        "cache",           "timings", "serverIPAddress", "comment"};
  static constexpr std::array<bool, 8> required{true, true, true, true, true, true, false, false};
  static void read_field(Reader& r, HarEntry& e, std::size_t i) {
    switch (i) {
      case 0: r.read(e.started_date_time); break;
      case 1: r.read(e.time); break;
      case 2: r.read(e.request); break;
      case 3: r.read(e.response); break;
      case 4: r.read(e.cache); break;
      case 5: r.read(e.timings); break;
      case 6: r.read(e.server_ip_address); break;
      default: r.read(e.comment); break;
    }
  }
};

template <>
struct RecordSpec<HarCreator> {
  static constexpr std::string_view name = "HarCreator";
  static constexpr std::array<std::string_view, 2> keys{"name", "version"};
  static constexpr std::array<bool, 2> required{true, true};
  static void read_field(Reader& r, HarCreator& c, std::size_t i) { r.read(i == 0 ? c.name : c.version); }
};

template <>
struct RecordSpec<HarLog> {
  static constexpr std::string_view name = "HarLog";
  static constexpr std::array<std::string_view, 3> keys{"version", "creator", "entries"};
  static constexpr std::array<bool, 3> required{true, true, true};
  static void read_field(Reader& r, HarLog& l, std::size_t i) {
    if (i == 0) r.read(l.version);
    else if (i == 1) r.read(l.creator);
    else r.read(l.entries);
  }
};

template <>
struct RecordSpec<HarFile> {
  static constexpr std::string_view name = "HarFile";
  static constexpr std::array<std::string_view, 1> keys{"log"};
  static constexpr std::array<bool, 1> required{true};
  static void read_field(Reader& r, HarFile& f, std::size_t) { r.read(f.log); }
};

// Line (from 1) and column (bytes read on that line) of a position in the text.
HarReadError located(std::string message, std::string_view text, std::size_t position) {
  HarReadError error{std::move(message), 1, 0};
  std::size_t line_start = 0;
  const std::size_t end = std::min(position, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  }
  error.column = end - line_start;
  return error;
}

}  // namespace

std::string HarReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::expected<HarFile, HarReadError> har_file_from_json(std::string_view text) {
  Reader reader(text);
  try {
    reader.skip_byte_order_mark();
    HarFile file;
    reader.read(file);
    reader.expect_end();
    return file;
  } catch (ReadFailure& failure) {
    return std::unexpected(located(std::move(failure.message), text, reader.position()));
  }
}

}  // namespace norvanta::har
