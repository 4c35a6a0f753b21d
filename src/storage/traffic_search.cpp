#include "storage/traffic_search.hpp"

#include "core/text.hpp"

#include <clocale>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <string>

#include <locale.h>
#include <stdlib.h>

namespace norvanta::storage {
namespace {

// An optional "+" and decimal digits only, at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_status(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

// A decimal floating-point number: optional sign, digits with an optional fraction, optional
// exponent; or inf, infinity, nan in any letter case.
std::optional<double> parse_real(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty() || value.front() == '+' || value.front() == '-') return std::nullopt;
  if (equals_ignore_ascii_case(value, "inf") || equals_ignore_ascii_case(value, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_ascii_case(value, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Only digits, one point and an exponent may remain; from_chars would also take "nan(...)".
  for (char c : value) {
    const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!allowed) return std::nullopt;
  }
  // strtod_l with the C locale: out-of-range values become infinity or zero as any decimal reader
  // rounds them, and the process locale (set by the desktop toolkit) cannot change the point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string digits(value);
  char* end = nullptr;
  const double number = strtod_l(digits.c_str(), &end, c_locale);
  if (end != digits.c_str() + digits.size()) return std::nullopt;
  return negative ? -number : number;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Applies one key:value token; false when the key is not a filter key (the token is a word).
bool apply_key(TrafficFilter& filter, std::string_view key, std::string_view value) {
  if (key == "host" || key == "domain") {
    filter.host = std::string(value);
  } else if (key == "type") {
    filter.content_type = std::string(value);
  } else if (key == "method") {
    filter.method = to_unicode_upper(value);
  } else if (key == "scheme") {
    filter.scheme = std::string(value);
  } else if (key == "protocol") {
    const std::string lowered = to_unicode_lower(value);
    if (lowered == "ws" || lowered == "wss") {
      filter.protocol = "websocket";
      filter.scheme = lowered;
    } else {
      filter.protocol = std::string(value);
    }
  } else if (key == "status") {
    if (auto status = parse_status(value)) filter.status = status;
  } else if (key == "slow") {
    if (auto duration = parse_real(value)) filter.duration_min_ms = duration;
  } else if (key == "size") {
    if (auto size = parse_size_filter(value)) filter.size_min_bytes = size;
  } else if (key == "error") {
    filter.errors_only = equals_ignore_ascii_case(value, "true");
  } else if (key == "bookmark" || key == "bookmarked") {
    filter.bookmarked_only = equals_ignore_ascii_case(value, "true");
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_size_filter(std::string_view value) {
  std::string text = to_unicode_lower(trim_white_space(value));
  double factor = 1;
  if (ends_with(text, "mb")) {
    factor = 1024.0 * 1024.0;
    text.resize(text.size() - 2);
  } else if (ends_with(text, "kb")) {
    factor = 1024.0;
    text.resize(text.size() - 2);
  } else if (ends_with(text, "gb")) {
    factor = 1024.0 * 1024.0 * 1024.0;
    text.resize(text.size() - 2);
  } else if (ends_with(text, "b")) {
    text.resize(text.size() - 1);
  }
  const auto number = parse_real(trim_white_space(text));
  if (!number) return std::nullopt;
  const double bytes = std::trunc(*number * factor);
  if (std::isnan(bytes) || bytes <= 0) return std::uint64_t{0};
  // 2^64 is the first double beyond the range.
  if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

TrafficFilter parse_traffic_search(std::string_view text) {
  TrafficFilter filter;
  std::vector<std::string_view> words;
  for (std::string_view token : split_white_space(text)) {
    const auto colon = token.find(':');
    if (colon == std::string_view::npos || !apply_key(filter, token.substr(0, colon), token.substr(colon + 1))) {
      words.push_back(token);
    }
  }
  if (!words.empty()) filter.free_text = join_words(words);
  return filter;
}

}  // namespace norvanta::storage
