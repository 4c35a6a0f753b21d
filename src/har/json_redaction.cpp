// A JSON scanner that checks the grammar with an explicit stack and notes the byte range of every
// value to hide; the output is the input with those ranges replaced.

#include "har/json_redaction.hpp"

#include "core/hex.hpp"
#include "core/json_text.hpp"

#include <utility>
#include <vector>

namespace norvanta::har {
namespace {

enum class TokenKind { BeginObject, EndObject, BeginArray, EndArray, Colon, Comma, String, Scalar, End, Invalid };

struct Token {
  TokenKind kind = TokenKind::Invalid;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string key;  // a string's content with its escapes undone (non-ASCII escapes as 0x80)
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

class Lexer {
 public:
  // A leading byte order mark is passed over (and so kept in the output).
  explicit Lexer(std::string_view text) : text_(text), pos_(text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0) {}

  Token next() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    Token token;
    token.begin = pos_;
    if (pos_ == text_.size()) {
      token.kind = TokenKind::End;
    } else {
      token.kind = scan(token);
    }
    token.end = pos_;
    return token;
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  TokenKind scan(Token& token) {
    switch (text_[pos_]) {
      case '{': ++pos_; return TokenKind::BeginObject;
      case '}': ++pos_; return TokenKind::EndObject;
      case '[': ++pos_; return TokenKind::BeginArray;
      case ']': ++pos_; return TokenKind::EndArray;
      case ':': ++pos_; return TokenKind::Colon;
      case ',': ++pos_; return TokenKind::Comma;
      case '"': return scan_string(token.key) ? TokenKind::String : TokenKind::Invalid;
      case 't': return scan_word("true");
      case 'f': return scan_word("false");
      case 'n': return scan_word("null");
      default: return scan_number() ? TokenKind::Scalar : TokenKind::Invalid;
    }
  }

  TokenKind scan_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return TokenKind::Invalid;
    pos_ += word.size();
    return TokenKind::Scalar;
  }

  bool scan_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  bool accept(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool scan_number() {
    accept('-');
    if (accept('0')) {
      if (pos_ < text_.size() && is_digit(text_[pos_])) return false;
    } else if (!scan_digits()) {
      return false;
    }
    if (accept('.') && !scan_digits()) return false;
    if (accept('e') || accept('E')) {
      if (!accept('+')) accept('-');
      if (!scan_digits()) return false;
    }
    return true;
  }

  bool scan_string(std::string& content) {
    ++pos_;  // the opening quotation mark
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {  // a raw control character included
        content.push_back(c);
        continue;
      }
      if (pos_ == text_.size()) return false;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case '"': case '\\': case '/': content.push_back(escaped); break;
        case 'b': content.push_back('\b'); break;
        case 'f': content.push_back('\f'); break;
        case 'n': content.push_back('\n'); break;
        case 'r': content.push_back('\r'); break;
        case 't': content.push_back('\t'); break;
        case 'u': {
          int code = 0;
          for (int i = 0; i < 4; ++i) {
            const int digit = pos_ < text_.size() ? hex_digit_value(text_[pos_++]) : -1;
            if (digit < 0) return false;
            code = code * 16 + digit;
          }
          content.push_back(code < 0x80 ? static_cast<char>(code) : static_cast<char>(0x80));
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_;
};

// What the grammar allows next.
enum class Expect { Value, ValueOrEndArray, KeyOrEndObject, Key, Colon, CommaOrEnd, Nothing };

}  // namespace

std::optional<std::string> json_with_values_replaced(std::string_view text, const JsonKeyPredicate& hide,
                                                     std::string_view replacement) {
  Lexer lexer(text);
  std::vector<TokenKind> open;  // BeginObject or BeginArray, innermost last
  std::vector<std::pair<std::size_t, std::size_t>> hidden;
  std::optional<std::size_t> hiding_from;  // start of the value being hidden
  std::size_t hiding_depth = 0;            // the nesting depth of that value's member
  bool hide_next_value = false;
  Expect expect = Expect::Value;

  // A value has ended with the token that ended at `end`.
  const auto value_done = [&](std::size_t end) {
    if (hiding_from && open.size() == hiding_depth) {
      hidden.emplace_back(*hiding_from, end);
      hiding_from.reset();
    }
    expect = open.empty() ? Expect::Nothing : Expect::CommaOrEnd;
  };

  while (true) {
    Token token = lexer.next();
    if (token.kind == TokenKind::Invalid) return std::nullopt;
    if (token.kind == TokenKind::End) {
      if (expect != Expect::Nothing) return std::nullopt;
      break;
    }
    const bool value_start = token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray ||
                             token.kind == TokenKind::String || token.kind == TokenKind::Scalar;
    if ((expect == Expect::Value || expect == Expect::ValueOrEndArray) && value_start) {
      if (hide_next_value) {
        hiding_from = token.begin;
        hiding_depth = open.size();
        hide_next_value = false;
      }
      if (token.kind == TokenKind::BeginObject || token.kind == TokenKind::BeginArray) {
        open.push_back(token.kind);
        expect = token.kind == TokenKind::BeginObject ? Expect::KeyOrEndObject : Expect::ValueOrEndArray;
      } else {
        value_done(token.end);
      }
      continue;
    }
    switch (token.kind) {
      case TokenKind::String:
        if (expect != Expect::KeyOrEndObject && expect != Expect::Key) return std::nullopt;
        hide_next_value = !hiding_from && hide(token.key);
        expect = Expect::Colon;
        break;
      case TokenKind::Colon:
        if (expect != Expect::Colon) return std::nullopt;
        expect = Expect::Value;
        break;
      case TokenKind::Comma:
        if (expect != Expect::CommaOrEnd) return std::nullopt;
        expect = open.back() == TokenKind::BeginObject ? Expect::Key : Expect::Value;
        break;
      case TokenKind::EndObject:
      case TokenKind::EndArray: {
        const TokenKind opener =
            token.kind == TokenKind::EndObject ? TokenKind::BeginObject : TokenKind::BeginArray;
        const Expect empty_end = token.kind == TokenKind::EndObject ? Expect::KeyOrEndObject : Expect::ValueOrEndArray;
        if (open.empty() || open.back() != opener || (expect != Expect::CommaOrEnd && expect != empty_end)) {
          return std::nullopt;
        }
        open.pop_back();
        value_done(token.end);
        break;
      }
      default:
        return std::nullopt;
    }
  }

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : hidden) {
    out.append(text.substr(copied, begin - copied));
    append_json_string(out, replacement);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace norvanta::har
