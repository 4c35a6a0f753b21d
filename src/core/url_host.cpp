#include "core/url_host.hpp"

#include "core/hex.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace norvanta::url_detail {
namespace {

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kHexUpper = "0123456789ABCDEF";

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------------

// Values above this never form an address; saturating keeps huge digit strings from overflowing.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// One dotted part: decimal, "0x" hexadecimal or "0"-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : input) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || digit >= radix || (radix == 10 && !is_ascii_digit(c))) return std::nullopt;
    value = std::min(value * radix + digit, kIpv4NumberCap);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is a number is read as an IPv4 address, never as a name.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  const auto all_digits = std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_ascii_digit(c); });
  if (!last.empty() && all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::unexpected(UrlError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialise_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------------------------

using Ipv6Address = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into pieces 6 and 7 (or wherever piece_index is).
bool parse_ipv6_ipv4_tail(std::string_view input, std::size_t& pointer, Ipv6Address& address,
                          std::size_t& piece_index) {
  if (piece_index > 6) return false;
  int numbers_seen = 0;
  while (pointer < input.size()) {
    if (numbers_seen > 0) {
      if (input[pointer] != '.' || numbers_seen >= 4) return false;
      ++pointer;
    }
    if (pointer >= input.size() || !is_ascii_digit(input[pointer])) return false;
    std::optional<int> piece;
    while (pointer < input.size() && is_ascii_digit(input[pointer])) {
      const int number = input[pointer] - '0';
      if (!piece) {
        piece = number;
      } else if (*piece == 0) {
        return false;
      } else {
        piece = *piece * 10 + number;
      }
      if (*piece > 255) return false;
      ++pointer;
    }
    address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto end = input.size();
  // The byte at i, or -1 past the end.
  auto at = [&](std::size_t i) { return i < end ? static_cast<int>(static_cast<unsigned char>(input[i])) : -1; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    compress = ++piece_index;
  }
  while (pointer < end) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_digit_value(at(pointer)) >= 0) {
      value = value * 16 + hex_digit_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (!parse_ipv6_ipv4_tail(input, pointer, address, piece_index)) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (pointer >= end) return std::nullopt;
    } else if (pointer < end) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// The first longest run of two or more zero pieces is written as "::".
std::string serialise_ipv6(const Ipv6Address& address) {
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    static constexpr std::string_view kHexLower = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = address[i];
    do {
      piece.insert(piece.begin(), kHexLower[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains ----------------------------------------------------------------------------------

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The UTS #46 mapper is immutable once opened and safe to share between threads.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
            UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status));
    return U_SUCCESS(status) ? std::move(idna) : nullptr;
  }();
  return instance.get();
}

// Hyphen placement and DNS length limits are not checked for URLs (a URL may name "a..b" or
// "-x-"), so these findings are ignored.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Plain ASCII names without a punycode label map to themselves in lower case, so the common case
// skips the UTS #46 machinery.
std::optional<std::string> ascii_fast_path(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (unsigned char c : domain) {
    if (c >= 0x80) return std::nullopt;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
  }
  for (auto label : split_dots(out))
    if (starts_with_ace_prefix(label)) return std::nullopt;
  return out;
}

// ICU marks an "xn--" label whose Punycode does not decode to a valid label by appending U+FFFD.
// URLs keep such ASCII labels as written (browsers resolve "xn--" or "xn--pokxncvks" as names), so
// the mark is dropped; any other mark stays and fails the host as non-ASCII.
std::string keep_undecodable_ace_labels(std::string_view mapped) {
  static constexpr std::string_view kMark = "\xEF\xBF\xBD";
  const auto labels = split_dots(mapped);
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto label = labels[i];
    if (starts_with_ace_prefix(label) && label.ends_with(kMark)) label.remove_suffix(kMark.size());
    if (i > 0) out += '.';
    out += label;
  }
  return out;
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (auto fast = ascii_fast_path(domain)) {
    result = std::move(*fast);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::unexpected(UrlError::InvalidDomainName);
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(length) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return std::unexpected(UrlError::InvalidDomainName);
      out.resize(static_cast<std::size_t>(length));
      const auto errors = info.errors & ~kIgnoredIdnaErrors;
      if (errors == UIDNA_ERROR_INVALID_ACE_LABEL) {
        out = keep_undecodable_ace_labels(out);
      } else if (errors != 0) {
        return std::unexpected(UrlError::InvalidDomainName);
      }
      break;
    }
    result = std::move(out);
  }
  if (result.empty()) return std::unexpected(UrlError::InvalidDomainName);
  for (unsigned char c : result) {
    if (c >= 0x80) return std::unexpected(UrlError::InvalidDomainName);
    if (is_forbidden_domain_code_point(c)) return std::unexpected(UrlError::InvalidDomainCharacter);
  }
  return result;
}

std::expected<std::string, UrlError> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input)
    if (is_forbidden_host_code_point(c)) return std::unexpected(UrlError::InvalidDomainCharacter);
  return percent_encode(input, EncodeSet::C0Control);
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1F || c > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

void append_percent_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) append_percent_encoded(out, c, set);
  return out;
}

std::expected<std::string, UrlError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::InvalidIpv6Address);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(UrlError::InvalidIpv6Address);
    return serialise_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::unexpected(address.error());
    return serialise_ipv4(*address);
  }
  return ascii;
}

}  // namespace norvanta::url_detail
