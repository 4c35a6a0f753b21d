#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>

namespace norvanta {
namespace {

// The code point starting at `pos` and the position after it; an ill-formed sequence gives a
// negative code point.
struct Decoded {
  std::int32_t code_point;
  std::size_t next;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes, offset, length, c);
  return {c, static_cast<std::size_t>(offset)};
}

bool white_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  const Decoded d = decode_at(text, pos);
  next = d.next;
  return d.code_point >= 0 && u_isUWhiteSpace(d.code_point);
}

std::u16string to_utf16(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    throw std::runtime_error(std::string("UTF-8 conversion failed: ") + u_errorName(status));
  return out;
}

std::string to_utf8(const std::u16string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
    throw std::runtime_error(std::string("UTF-16 conversion failed: ") + u_errorName(status));
  return out;
}

using CaseMapping = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseMapping mapping) {
  if (text.empty()) return {};
  const std::u16string source = to_utf16(text);
  const auto source_length = static_cast<std::int32_t>(source.size());
  // Full mappings can grow the text; the first call says how much room is needed when the
  // guess is short.
  std::u16string mapped(source.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length =
      mapping(mapped.data(), static_cast<std::int32_t>(mapped.size()), source.data(), source_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.assign(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    length = mapping(mapped.data(), length, source.data(), source_length, "", &status);
  }
  if (U_FAILURE(status)) throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(status));
  mapped.resize(static_cast<std::size_t>(length));
  return to_utf8(mapped);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_unicode_white_space(char32_t code_point) {
  return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t next = 0;
  while (begin < text.size() && white_space_at(text, begin, next)) begin = next;
  // The end is found scanning forward: the last position after a character that is not white space.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size(); pos = next) {
    if (!white_space_at(text, pos, next)) end = next;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t next = 0;
  for (std::size_t pos = 0; pos < text.size(); pos = next) {
    if (white_space_at(text, pos, next)) {
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      start = next;
    }
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string to_unicode_lower(std::string_view text) { return map_case(text, u_strToLower); }
std::string to_unicode_upper(std::string_view text) { return map_case(text, u_strToUpper); }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string join_text(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string count_text(std::uint64_t count, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(count);
  out += ' ';
  out += noun_for_count(count, singular, plural);
  return out;
}

std::string_view noun_for_count(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return count == 1 ? singular : plural;
}

std::string digit_grouped(std::uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace norvanta
