#include "intelligence/code_literals.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>

namespace norvanta::intelligence {

namespace {

// Controls, format characters, line and paragraph separators, surrogates, private use,
// unassigned code points and combining marks.
bool needs_escape(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK: return true;
    default: return false;
  }
}

// Calls `emit(code point, its UTF-8 bytes)` for each character of the lossily decoded text.
void for_each_code_point(std::string_view text, const std::function<void(UChar32, std::string_view)>& emit) {
  const std::string valid = utf8_lossy(text);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int32_t>(valid.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    emit(c, std::string_view(valid).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string js_string_literal(std::string_view text, char quote) {
  std::string out(1, quote);
  const std::string valid = utf8_lossy(text);
  std::size_t offset = 0;
  for_each_code_point(valid, [&](UChar32 c, std::string_view bytes) {
    offset += bytes.size();
    if (c == quote || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      // "\0" before a digit would read as a legacy octal escape.
      out += offset < valid.size() && is_ascii_digit(valid[offset]) ? "\\x00" : "\\0";
    } else if (needs_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += bytes;
    }
  });
  out += quote;
  return out;
}

std::string python_string_literal(std::string_view text) {
  std::string out = "\"";
  for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    const auto code = static_cast<std::uint32_t>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0 || needs_escape(c)) {
      out += code <= 0xFF ? fmt::format("\\x{:02x}", code)
             : code <= 0xFFFF ? fmt::format("\\u{:04x}", code)
                              : fmt::format("\\U{:08x}", code);
    } else {
      out += bytes;
    }
  });
  out += '"';
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string markdown_text(std::string_view text) {
  static constexpr std::string_view kMarkup = "\\`*_~[]<>&|";
  std::string out;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') {
      out += ' ';
      continue;
    }
    if (kMarkup.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
  return out;
}

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char ch : text) {
    run = ch == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string markdown_code_span(std::string_view text, bool in_table_cell) {
  std::string content;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') {
      content += ' ';
    } else if (ch == '|' && in_table_cell) {
      content += "\\|";
    } else {
      content += ch;
    }
  }
  const std::string fence(longest_backtick_run(content) + 1, '`');
  const bool pad = !content.empty() && (content.front() == '`' || content.back() == '`');
  return fence + (pad ? " " : "") + content + (pad ? " " : "") + fence;
}

}  // namespace norvanta::intelligence
