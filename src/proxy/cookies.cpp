#include "proxy/cookies.hpp"

#include "core/text.hpp"
#include "proxy/http_head.hpp"

#include <array>
#include <cctype>
#include <chrono>

namespace norvanta::proxy {

namespace {

std::string_view trim(std::string_view text) { return trim_white_space(text); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class Fn>
void for_each_piece(std::string_view text, char separator, Fn&& fn) {
  while (true) {
    auto end = text.find(separator);
    fn(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Reads the next run of characters matching `pred` after skipping blanks.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}
  void skip_blanks() {
    while (!text_.empty() && (text_.front() == ' ' || text_.front() == '\t')) text_.remove_prefix(1);
  }
  std::string_view take(auto pred) {
    skip_blanks();
    std::size_t n = 0;
    while (n < text_.size() && pred(static_cast<unsigned char>(text_[n]))) ++n;
    auto out = text_.substr(0, n);
    text_.remove_prefix(n);
    return out;
  }
  bool take_char(char c) {
    skip_blanks();
    if (text_.empty() || text_.front() != c) return false;
    text_.remove_prefix(1);
    return true;
  }
  bool done() {
    skip_blanks();
    return text_.empty();
  }

 private:
  std::string_view text_;
};

std::optional<int> number(std::string_view digits, std::size_t min_len, std::size_t max_len) {
  if (digits.size() < min_len || digits.size() > max_len) return std::nullopt;
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

std::optional<int> zone_offset_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto digits = number(zone.substr(1), 4, 4);
    if (!digits) return std::nullopt;
    int minutes = (*digits / 100) * 60 + *digits % 100;
    return zone[0] == '-' ? -minutes : minutes;
  }
  auto name = ascii_lower(zone);
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 11> kZones{{{"gmt", 0}, {"ut", 0}, {"utc", 0}, {"z", 0}, {"est", -5},
                                                  {"edt", -4}, {"cst", -6}, {"cdt", -5}, {"mst", -7},
                                                  {"mdt", -6}, {"pst", -8}}};
  for (const auto& z : kZones) {
    if (name == z.name) return z.hours * 60;
  }
  if (name == "pdt") return -7 * 60;
  return std::nullopt;
}

}  // namespace

std::optional<Timestamp> parse_rfc2822_date(std::string_view text) {
  using namespace std::chrono;
  auto is_alpha = [](unsigned char c) { return std::isalpha(c) != 0; };
  auto is_digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  DateScanner scan(text);
  // An optional day name followed by a comma.
  {
    DateScanner probe = scan;
    auto day_name = probe.take(is_alpha);
    if (!day_name.empty()) {
      if (!probe.take_char(',')) return std::nullopt;
      scan = probe;
    }
  }
  auto day = number(scan.take(is_digit), 1, 2);
  auto month_name = ascii_lower(scan.take(is_alpha));
  auto year_digits = scan.take(is_digit);
  auto year = number(year_digits, 2, 4);
  if (!day || !year) return std::nullopt;
  if (year_digits.size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits.size() == 3) *year += 1900;
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (month_name == kMonths[i]) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  auto hour = number(scan.take(is_digit), 2, 2);
  if (!hour || !scan.take_char(':')) return std::nullopt;
  auto minute = number(scan.take(is_digit), 2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (scan.take_char(':')) {
    auto s = number(scan.take(is_digit), 2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  auto zone = scan.take([](unsigned char c) { return c == '+' || c == '-' || std::isalnum(c); });
  auto offset = zone_offset_minutes(zone);
  if (!offset || !scan.done()) return std::nullopt;
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  year_month_day date{std::chrono::year{*year}, std::chrono::month{month}, std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(second);
  return Timestamp(local - minutes(*offset));
}

std::optional<storage::Cookie> parse_cookie_header(std::string_view piece) {
  piece = trim(piece);
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  storage::Cookie cookie;
  cookie.name = std::string(trim(piece.substr(0, eq)));
  cookie.value = std::string(trim(piece.substr(eq + 1)));
  return cookie;
}

std::vector<storage::Cookie> collect_request_cookies(const std::vector<storage::Header>& headers) {
  std::vector<storage::Cookie> out;
  for (const auto& header : headers) {
    if (!equals_ignore_case(header.name, "cookie")) continue;
    for_each_piece(header.value, ';', [&](std::string_view piece) {
      if (auto cookie = parse_cookie_header(piece)) out.push_back(std::move(*cookie));
    });
  }
  return out;
}

std::optional<storage::Cookie> parse_set_cookie(std::string_view value) {
  auto first_end = value.find(';');
  auto first = trim(value.substr(0, first_end));
  auto eq = first.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  storage::Cookie cookie;
  cookie.name = std::string(trim(first.substr(0, eq)));
  cookie.value = std::string(trim(first.substr(eq + 1)));
  if (first_end == std::string_view::npos) return cookie;
  for_each_piece(value.substr(first_end + 1), ';', [&](std::string_view raw) {
    auto attribute = trim(raw);
    if (equals_ignore_case(attribute, "secure")) {
      cookie.secure = true;
      return;
    }
    if (equals_ignore_case(attribute, "httponly")) {
      cookie.http_only = true;
      return;
    }
    auto attr_eq = attribute.find('=');
    if (attr_eq == std::string_view::npos) return;
    auto key = ascii_lower(trim(attribute.substr(0, attr_eq)));
    auto attr_value = std::string(trim(attribute.substr(attr_eq + 1)));
    if (key == "path") cookie.path = attr_value;
    else if (key == "domain") cookie.domain = attr_value;
    else if (key == "samesite") cookie.same_site = attr_value;
    else if (key == "expires") cookie.expires = parse_rfc2822_date(attr_value);
  });
  return cookie;
}

std::vector<storage::Cookie> collect_response_cookies(const std::vector<storage::Header>& headers) {
  std::vector<storage::Cookie> out;
  for (const auto& header : headers) {
    if (!equals_ignore_case(header.name, "set-cookie")) continue;
    if (auto cookie = parse_set_cookie(header.value)) out.push_back(std::move(*cookie));
  }
  return out;
}

}  // namespace norvanta::proxy
