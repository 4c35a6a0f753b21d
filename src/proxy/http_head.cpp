#include "proxy/http_head.hpp"

#include "core/http_token.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cctype>

namespace norvanta::proxy {

namespace {

constexpr std::string_view kBadRequest = "could not parse request line/headers";
constexpr std::string_view kBadResponse = "could not parse status line/headers";

// Reads the head line by line; accepts CRLF and bare LF line ends.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next line without its end, or none when the text ended without a line end.
  std::optional<std::string_view> next() {
    auto lf = text_.find('\n', pos_);
    if (lf == std::string_view::npos) return std::nullopt;
    auto line = text_.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  bool at_end() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct HeaderLine {
  std::string_view name;
  std::string_view value;
};

std::optional<HeaderLine> split_header_line(std::string_view line) {
  auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  auto name = line.substr(0, colon);
  if (!is_http_token(name)) return std::nullopt;
  auto value = line.substr(colon + 1);
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
  }
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return HeaderLine{name, value};
}

// Header lines up to the empty line; false on a malformed line, too many lines or a missing end.
template <class OnHeader>
bool read_header_lines(LineReader& lines, std::vector<storage::Header>& headers,
                       std::vector<std::string>& raw_lines, OnHeader&& on_header) {
  while (true) {
    auto line = lines.next();
    if (!line) return false;
    if (line->empty()) return true;
    if (headers.size() == kMaxHeaderLines) return false;
    auto header = split_header_line(*line);
    if (!header) return false;
    storage::Header parsed{std::string(header->name), utf8_lossy(header->value)};
    on_header(parsed);
    headers.push_back(std::move(parsed));
    raw_lines.emplace_back(*line);
  }
}

std::optional<std::string> parse_version(std::string_view text) {
  if (text == "HTTP/1.1") return "1.1";
  if (text == "HTTP/1.0") return "1.0";
  return std::nullopt;
}

// Skips the empty lines a client may send between requests; none left means an empty head.
bool skip_leading_empty_lines(std::string_view& head) {
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head.starts_with("\r\n") ? 2 : 1);
  return !head.empty();
}

bool parse_request_line(std::string_view line, ParsedRequestHead& out) {
  auto first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  auto method = line.substr(0, first);
  auto target = line.substr(first + 1, second - first - 1);
  auto version = parse_version(line.substr(second + 1));
  if (!version) return false;
  if (!is_http_token(method)) return false;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  out.method = std::string(method);
  out.target = std::string(target);
  out.version = *version;
  return true;
}

bool parse_status_line(std::string_view line, ParsedResponseHead& out) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  auto version = parse_version(line.substr(0, space));
  if (!version) return false;
  auto rest = line.substr(space + 1);
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (rest.size() > 3 && rest[3] != ' ') return false;
  out.status = static_cast<std::uint16_t>((rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0'));
  out.reason = rest.size() > 4 ? utf8_lossy(rest.substr(4)) : std::string();
  out.version = *version;
  return true;
}

constexpr std::string_view kInvalidContentLength = "invalid Content-Length";
constexpr std::string_view kConflictingContentLength = "conflicting Content-Length values";
constexpr std::string_view kLengthWithTransferEncoding = "Transfer-Encoding together with Content-Length";

// Every Content-Length header of a head, each possibly a comma-separated list. Repeats of one
// value count as one; anything else leaves the end of the body unknown.
class ContentLengthFraming {
 public:
  void add(std::string_view value) {
    while (true) {
      auto comma = value.find(',');
      auto number = parse_content_length(value.substr(0, comma));
      if (!number) error_ = kInvalidContentLength;
      else if (length_ && *length_ != *number && !error_) error_ = kConflictingContentLength;
      if (number && !length_) length_ = number;
      seen_ = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  bool seen() const { return seen_; }
  std::optional<std::uint64_t> length() const { return error_ ? std::nullopt : length_; }
  std::optional<std::string> error() const { return error_ ? std::optional<std::string>(*error_) : std::nullopt; }

 private:
  bool seen_ = false;
  std::optional<std::uint64_t> length_;
  std::optional<std::string_view> error_;
};

bool has_bare_line_feed(std::string_view head) {
  for (std::size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i == 0 || head[i - 1] != '\r') return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

std::expected<ParsedRequestHead, ForwardingError> parse_request_head(std::string_view head) {
  auto fail = [] { return std::unexpected(ForwardingError{ForwardingErrorKind::MalformedRequest, std::string(kBadRequest)}); };
  ParsedRequestHead out;
  if (!skip_leading_empty_lines(head)) return out;
  LineReader lines(head);
  auto request_line = lines.next();
  if (!request_line || !parse_request_line(*request_line, out)) return fail();
  ContentLengthFraming lengths;
  bool transfer_encoding = false;
  bool ok = read_header_lines(lines, out.headers, out.raw_header_lines, [&](const storage::Header& h) {
    if (equals_ignore_case(h.name, "content-length")) lengths.add(h.value);
    else if (equals_ignore_case(h.name, "host")) out.host = h.value;
    else if (equals_ignore_case(h.name, "transfer-encoding")) {
      transfer_encoding = true;
      if (ascii_lower(h.value).find("chunked") != std::string::npos) out.chunked = true;
    }
  });
  if (!ok) return fail();
  out.content_length = lengths.length();
  out.framing_error = lengths.error();
  if (transfer_encoding && lengths.seen()) out.framing_error = std::string(kLengthWithTransferEncoding);
  return out;
}

std::expected<ParsedResponseHead, ForwardingError> parse_response_head(std::string_view head) {
  auto fail = [] { return std::unexpected(ForwardingError{ForwardingErrorKind::InvalidResponse, std::string(kBadResponse)}); };
  ParsedResponseHead out;
  LineReader lines(head);
  auto status_line = lines.next();
  if (!status_line || !parse_status_line(*status_line, out)) return fail();
  ContentLengthFraming lengths;
  bool ok = read_header_lines(lines, out.headers, out.raw_header_lines, [&](const storage::Header& h) {
    if (equals_ignore_case(h.name, "content-length")) lengths.add(h.value);
    else if (equals_ignore_case(h.name, "content-type")) out.content_type = h.value;
    else if (equals_ignore_case(h.name, "transfer-encoding")) {
      out.has_transfer_encoding = true;
      if (ascii_lower(h.value).find("chunked") != std::string::npos) out.chunked = true;
    }
  });
  if (!ok) return fail();
  // A transfer coding decides the end of the body whatever Content-Length says.
  if (!out.has_transfer_encoding) {
    out.content_length = lengths.length();
    out.framing_error = lengths.error();
  }
  out.bare_line_feeds = has_bare_line_feed(head);
  return out;
}

bool has_connection_close(const std::vector<storage::Header>& headers) {
  return std::any_of(headers.begin(), headers.end(), [](const storage::Header& h) {
    return equals_ignore_case(h.name, "connection") && equals_ignore_case(h.value, "close");
  });
}

void mark_connection_close(std::vector<storage::Header>& headers) {
  if (has_connection_close(headers)) return;
  std::erase_if(headers, [](const storage::Header& h) {
    return equals_ignore_case(h.name, "connection") || equals_ignore_case(h.name, "keep-alive");
  });
  headers.push_back({"Connection", "close"});
}

bool status_has_no_body(std::uint16_t status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace norvanta::proxy
