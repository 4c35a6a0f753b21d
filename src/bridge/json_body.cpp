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
  // `prefix`: the text is the start of a body still arriving, so its end is no fault and a token
  // that reaches it may go on.
  Parser(std::string_view text, const JsonShape* args, bool prefix) : text_(text), args_(args), prefix_(prefix) {}

  std::expected<Json, JsonBodyFault> parse() {
    Json value;
    if (!(args_ != nullptr ? read_shaped(value, *args_, 0) : parse_value(value, 0)))
      return std::unexpected(JsonBodyFault{fault_, std::move(error_)});
    return value;
  }

  std::expected<void, JsonBodyFault> check() {
    if (!skip_value(0)) return std::unexpected(JsonBodyFault{fault_, std::move(error_)});
    return {};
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
    if (prefix_) return unsettled();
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
  // A prefix that shows no refusal yet: whatever follows decides.
  bool unsettled() {
    fault_ = JsonBodyFault::Kind::Unsettled;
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
    if (prefix_ && index_ == text_.size()) return unsettled();  // more digits may follow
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
  bool parse_string(std::string& out) { return read_string(&out); }
  // The same checks, the text not kept.
  bool skip_string() { return read_string(nullptr); }

  // After the opening quote: the string into `out`, or only checked when it is null (an escape at
  // a time is all that is then held). Runs between escapes are whole UTF-8 sequences, as an escape
  // begins with an ASCII byte, so checking them one by one checks the whole.
  bool read_string(std::string* out) {
    std::string escaped;
    bool valid = true;
    std::size_t run_start = index_;
    auto flush = [&] {
      const std::string_view run = text_.substr(run_start, index_ - run_start);
      if (out != nullptr) out->append(run);
      else valid = valid && is_valid_utf8(run);
    };
    while (true) {
      if (index_ >= text_.size()) return fail("EOF while parsing a string");
      const char c = text_[index_];
      if (c == '"') {
        flush();
        ++index_;
        if (!(out != nullptr ? is_valid_utf8(*out) : valid)) return fail("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        flush();
        ++index_;
        escaped.clear();
        if (!parse_escape(out != nullptr ? *out : escaped)) return false;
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
      if (!enter(depth)) return false;
      if (c == '[') return read_elements([&] { return skip_value(depth + 1); });
      return read_members([&](std::string) { return skip_value(depth + 1); });
    }
    if (c == '"') {
      ++index_;
      return skip_string();
    }
    Json scalar;
    return parse_value(scalar, depth);
  }

  // At "[" or "{" one level below `depth`: steps inside, or refuses a nesting too deep.
  bool enter(int depth) {
    if (depth + 1 > kMaxJsonDepth) return fail_peek("recursion limit exceeded");
    ++index_;
    return true;
  }

  // Ends the reading with the refusal the reader of `shape` gives `value`: nothing after it is read.
  bool refuse(const JsonShape& shape, const Json& value) {
    fault_ = JsonBodyFault::Kind::Argument;
    error_ = shape.refusal_of(value);
    return false;
  }
  bool refuse(std::string text) {
    fault_ = JsonBodyFault::Kind::Argument;
    error_ = std::move(text);
    return false;
  }

  // A value read against the shape its reader takes. A scalar is read as it is and judged by the
  // caller: a sequence refuses its first element that does not fit at once, while a record keeps a
  // member's scalar for its reader, which judges the members in its own order. A container where
  // no container fits is refused on sight, unread.
  bool read_shaped(Json& out, const JsonShape& shape, int depth) {
    if (shape.defer_refusals && !deferring_) {
      deferring_ = true;
      const bool ok = read_shaped(out, shape, depth);
      deferring_ = false;
      return ok;
    }
    skip_whitespace();
    const auto c = peek();
    if (prefix_ && c == '"' && shape.kind == JsonShape::Kind::String) {
      // A text fits whatever it holds: a prefix's look at it keeps none of it.
      ++index_;
      out = std::string();
      return skip_string();
    }
    if (shape.kind == JsonShape::Kind::Any || (c != '[' && c != '{')) return parse_value(out, depth);
    switch (shape.kind) {
      case JsonShape::Kind::Record: return read_record(out, shape, depth);
      case JsonShape::Kind::Union: return read_union(out, shape, depth);
      case JsonShape::Kind::Enum:
        if (c == '{') return read_enum_object(out, shape, depth);
        break;
      case JsonShape::Kind::Bytes:
      case JsonShape::Kind::Sequence:
        if (c == '[') return read_sequence(out, shape, depth);
        break;
      default: break;
    }
    return refuse_container(out, shape, *c == '[', depth);
  }

  // At "[" or "{" where no container fits: refused on sight, or, where refusals are deferred, kept
  // as an empty one of its kind, which its reader refuses in the same words (it names only the kind).
  bool refuse_container(Json& out, const JsonShape& shape, bool array, int depth) {
    Json empty = array ? Json::array() : Json::object();
    if (!deferring_) return refuse(shape, empty);
    out = std::move(empty);
    return skip_value(depth);
  }

  // At "[": the elements, each fitting the sequence's element shape (gathered as one binary value
  // for bytes, a plain number 0..255 taken without a value made for it); the first that does not
  // fit is refused, and so is a bounded list's element past its limit. Where refusals are deferred,
  // its reader stops at that element: it is kept after those before it (their places count; a
  // byte's does not), and the rest is only checked.
  bool read_sequence(Json& out, const JsonShape& sequence, int depth) {
    if (!enter(depth)) return false;
    const JsonShape& element = *sequence.element;
    const bool bytes = sequence.kind == JsonShape::Kind::Bytes;
    out = Json::array();
    std::vector<std::uint8_t> kept_bytes;
    // Each byte takes at least two characters ("0,"): room for them all at once, never a copy.
    if (bytes) kept_bytes.reserve((text_.size() - index_) / 2 + 1);
    bool settled = false;
    const bool ok = read_elements([&] {
      if (settled) return skip_value(depth + 1);
      // Past its limit a list is refused even where refusals are deferred: its readers take any
      // length (stored records were never bounded), so only this reading keeps its cost bounded.
      if (!sequence.bounded_list.empty() && out.size() == kMaxListEntries)
        return refuse(too_many_entries(sequence.bounded_list));
      if (bytes) {
        skip_whitespace();
        if (const auto byte = read_byte_number()) {
          kept_bytes.push_back(*byte);
          return true;
        }
      }
      Json item;
      if (!read_shaped(item, element, depth + 1)) return false;
      if (!element.fits(item)) {
        if (!deferring_) return refuse(element, item);
        settled = true;
        std::vector<std::uint8_t>().swap(kept_bytes);
        out.push_back(std::move(item));
        return true;
      }
      if (bytes) kept_bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
      else out.push_back(std::move(item));
      return true;
    });
    if (ok && bytes && !settled) out = Json::binary(std::move(kept_bytes));
    return ok;
  }

  static const JsonShape* field_of(const std::vector<JsonMemberShape>& fields, std::string_view key) {
    for (const auto& field : fields)
      if (field.key == key) return &field.shape;
    return nullptr;
  }

  // The members of `fields` by key, as a record's object form; other members are checked and dropped.
  bool read_record_members(Json& out, const std::vector<JsonMemberShape>& fields, int depth) {
    return read_members([&](std::string key) {
      const JsonShape* field = field_of(fields, key);
      if (field == nullptr) return skip_value(depth + 1);
      Json value;
      if (!read_shaped(value, *field, depth + 1)) return false;
      out[key] = std::move(value);  // a repeated key keeps its last value
      return true;
    });
  }

  // After "[": the record's fields by position. An array longer than the record is counted to its
  // end and refused with its length; where refusals are deferred, each element past the fields
  // keeps its place as a null, as its reader names the length.
  bool read_record_elements(Json& out, const JsonShape& record, int depth) {
    const auto& fields = *record.fields;
    std::size_t length = 0;
    const bool ok = read_elements([&] {
      const std::size_t position = length++;
      if (position >= fields.size()) return skip_place(out, depth);
      Json value;
      if (!read_shaped(value, fields[position].shape, depth + 1)) return false;
      out.push_back(std::move(value));
      return true;
    });
    if (!ok) return false;
    if (length > fields.size() && !deferring_) return refuse(record.too_long(length));
    return true;
  }

  // An element past a record's fields: checked and dropped, its place kept where refusals are deferred.
  bool skip_place(Json& out, int depth) {
    if (deferring_) out.push_back(nullptr);
    return skip_value(depth + 1);
  }

  // At "{" or "[": a record in either of its forms.
  bool read_record(Json& out, const JsonShape& record, int depth) {
    const bool object = peek() == '{';
    if (!enter(depth)) return false;
    if (object) {
      out = Json::object();
      return read_record_members(out, *record.fields, depth);
    }
    out = Json::array();
    return read_record_elements(out, record, depth);
  }

  const JsonShape* variant_of(const JsonShape& shape, const Json& tag) const {
    const auto& variants = *shape.variants;
    if (shape.tag_index && tag.is_number_unsigned() && tag.get<std::uint64_t>() < variants.size())
      return &variants[tag.get<std::size_t>()].second;
    for (const auto& [name, variant] : variants)
      if (tag.is_string() && tag.get_ref<const std::string&>() == name) return &variant;
    return nullptr;
  }

  // A tag's value whole, as the variant depends on its text; a container is refused on sight.
  bool read_tag_value(Json& tag, const JsonShape& shape, int depth) {
    skip_whitespace();
    if (peek() == '[' || peek() == '{') return read_shaped(tag, *shape.tag, depth);
    return parse_value(tag, depth);
  }

  // The variant a tag names. The reader looks at the tag before anything else: a tag it refuses
  // ends the reading, or, where refusals are deferred, leaves no variant, and then the record is
  // kept as its tag alone.
  bool judge_tag(const JsonShape& shape, const Json& tag, const JsonShape*& variant) {
    variant = nullptr;
    if (auto refused = shape.tag->refusal(tag)) return deferring_ || refuse(std::move(*refused));
    variant = variant_of(shape, tag);
    return variant != nullptr || deferring_ || refuse(shape.tag->refusal_of(tag));
  }

  // The tag read against its shape, and the variant it names.
  bool read_tag(Json& tag, const JsonShape& shape, int depth, const JsonShape*& variant) {
    return read_tag_value(tag, shape, depth) && judge_tag(shape, tag, variant);
  }

  // After "{": the tag's first member, found without keeping anything before it; the reading then
  // comes back to the object's start. Without a tag, the object has been checked to its end.
  bool look_ahead_for_tag(const JsonShape& shape, int depth, Json& tag, bool& found) {
    const std::size_t start = index_;
    found = false;
    const bool ok = read_members([&](std::string key) {
      if (key != shape.tag_key) return skip_value(depth + 1);
      if (!read_tag_value(tag, shape, depth + 1)) return false;
      found = true;
      return false;  // stops the look-ahead
    });
    if (found) {
      index_ = start;
      return true;
    }
    return ok;
  }

  // After "{": whether the first member is the tag, the reading left where it was.
  bool tag_comes_first(const JsonShape& shape) {
    const std::size_t start = index_;
    skip_whitespace();
    bool first = false;
    if (peek() == '"') {
      ++index_;
      std::string key;
      first = parse_string(key) && key == shape.tag_key;
    }
    index_ = start;
    return first;
  }

  // At "{" or "[": a union, its variant named by its tag. In the object form the tag is usually the
  // first member; where it is not, it is looked for first. Without a tag the reader refuses the
  // value whatever its other members hold, so they are checked and dropped.
  bool read_union(Json& out, const JsonShape& shape, int depth) {
    const bool object = peek() == '{';
    if (!enter(depth)) return false;
    const JsonShape* variant = nullptr;
    if (!object) {
      out = Json::array();
      std::size_t length = 0;
      const bool ok = read_elements([&] {
        const std::size_t position = length++;
        Json value;
        if (position == 0) {
          if (!read_tag(value, shape, depth + 1, variant)) return false;
        } else if (variant == nullptr) {
          return skip_value(depth + 1);  // after a refused tag
        } else if (position - 1 >= variant->fields->size()) {
          return skip_place(out, depth);
        } else if (!read_shaped(value, (*variant->fields)[position - 1].shape, depth + 1)) {
          return false;
        }
        out.push_back(std::move(value));
        return true;
      });
      if (!ok) return false;
      if (variant != nullptr && length - 1 > variant->fields->size() && !deferring_)
        return refuse(variant->too_long(length));
      return true;
    }
    out = Json::object();
    if (!tag_comes_first(shape)) {
      Json tag;
      bool found = false;
      if (!look_ahead_for_tag(shape, depth, tag, found)) return false;
      if (!found) return true;
      if (!judge_tag(shape, tag, variant)) return false;
    }
    bool settled = false;
    return read_members([&](std::string key) {
      if (settled) return skip_value(depth + 1);
      Json value;
      if (key == shape.tag_key) {
        if (!read_tag(value, shape, depth + 1, variant)) return false;
        if (variant == nullptr) {  // a refused tag, refusals deferred
          out = Json::object();
          settled = true;
        }
      } else if (variant == nullptr) {
        return skip_value(depth + 1);  // before a refused tag
      } else if (const JsonShape* field = field_of(*variant->fields, key)) {
        if (!read_shaped(value, *field, depth + 1)) return false;
      } else {
        return skip_value(depth + 1);
      }
      out[key] = std::move(value);
      return true;
    });
  }

  // After "{" of an enumeration's object form, which its reader takes only with one key and a null
  // value: the first two keys are kept (a container as an empty one of its kind), which is all its
  // reader looks at; the rest is checked and dropped. A reader that names the number of keys has
  // more than one refused with that number, the keys alone counted (or, where refusals are
  // deferred, kept with null values).
  bool read_enum_object(Json& out, const JsonShape& shape, int depth) {
    if (!enter(depth)) return false;
    out = Json::object();
    std::vector<std::string> keys;
    const bool ok = read_members([&](std::string key) {
      if (shape.too_long) keys.push_back(key);
      if (out.size() >= 2 && !out.contains(key)) return skip_value(depth + 1);
      skip_whitespace();
      const auto c = peek();
      Json value;
      if (c == '[' || c == '{') {
        value = c == '[' ? Json::array() : Json::object();
        if (!skip_value(depth + 1)) return false;
      } else if (!parse_value(value, depth + 1)) {
        return false;
      }
      out[key] = std::move(value);
      return true;
    });
    if (!ok || keys.empty()) return ok;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() == 1) return true;
    if (!deferring_) return refuse(shape.too_long(keys.size()));
    out = Json::object();
    for (auto& key : keys) out[std::move(key)] = nullptr;
    return true;
  }

  // One number 0..255 as the plain reading takes it (no sign, fraction, exponent or leading zero),
  // or none with nothing read: then the number is read the plain way, with its refusals. A number
  // that reaches the end of a prefix may go on, so it is left to the plain way too.
  std::optional<std::uint8_t> read_byte_number() {
    const std::size_t start = index_;
    unsigned value = 0;
    while (is_digit(peek()) && index_ - start < 4) value = value * 10 + static_cast<unsigned>(text_[index_++] - '0');
    const std::size_t digits = index_ - start;
    const auto after = peek();
    const bool plain = digits >= 1 && digits <= 3 && !(digits > 1 && text_[start] == '0') && after != '.' &&
                       after != 'e' && after != 'E' && !is_digit(after) && !(prefix_ && !after);
    if (!plain || value > 255) {
      index_ = start;
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  }

  std::string_view text_;
  const JsonShape* args_;
  bool prefix_;
  bool deferring_ = false;  // within a value whose refusals are deferred
  std::size_t index_ = 0;
  JsonBodyFault::Kind fault_ = JsonBodyFault::Kind::Syntax;
  std::string error_;
};

}  // namespace

std::expected<Json, JsonBodyFault> parse_json_body(std::string_view text, const JsonShape* args) {
  return Parser(text, args, false).parse();
}

std::expected<void, JsonBodyFault> check_json_body(std::string_view text) { return Parser(text, nullptr, false).check(); }

std::optional<std::string> refusal_in_prefix(std::string_view prefix, const JsonShape& args) {
  auto read = Parser(prefix, &args, true).parse();
  if (read || read.error().kind != JsonBodyFault::Kind::Argument) return std::nullopt;
  return std::move(read.error().text);
}

}  // namespace norvanta::bridge
