// The curl, raw HTTP and recorded-event imports.

#include "composer/imports.hpp"

#include "composer/preparation.hpp"
#include "core/json_shape.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace norvanta::composer {

namespace {

constexpr std::string_view kMissingQuote = "missing closing quote";

std::string without_carriage_returns_before_line_feeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = 0xFFFD;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Reads up to `max_digits` digits of `base` at `i`; none when there is not even one.
std::optional<std::uint32_t> read_number(std::string_view text, std::size_t& i, int base, int max_digits) {
  std::uint32_t value = 0;
  int digits = 0;
  while (digits < max_digits && i < text.size() && digit_value(text[i], base) >= 0) {
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit_value(text[i], base));
    ++i;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The body of $'…' starting after the opening quote; `i` ends after the closing quote.
bool read_ansi_c_quoted(std::string_view text, std::size_t& i, std::string& word) {
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '\'') return true;
    if (c != '\\' || i >= text.size()) {
      word.push_back(c);
      continue;
    }
    const char e = text[i++];
    switch (e) {
      case 'a': word.push_back('\a'); break;
      case 'b': word.push_back('\b'); break;
      case 'e':
      case 'E': word.push_back('\x1b'); break;
      case 'f': word.push_back('\f'); break;
      case 'n': word.push_back('\n'); break;
      case 'r': word.push_back('\r'); break;
      case 't': word.push_back('\t'); break;
      case 'v': word.push_back('\v'); break;
      case '\\':
      case '\'':
      case '"':
      case '?': word.push_back(e); break;
      case 'x':
      case 'u':
      case 'U': {
        auto value = read_number(text, i, 16, e == 'x' ? 2 : e == 'u' ? 4 : 8);
        if (!value) word += std::string("\\") + e;
        else if (e == 'x') word.push_back(static_cast<char>(*value));
        else append_utf8(word, *value);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          --i;
          word.push_back(static_cast<char>(*read_number(text, i, 8, 3) & 0xFF));
        } else {
          word.push_back('\\');
          word.push_back(e);
        }
    }
  }
  return false;
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }


// U+2018..U+201B at `i` (PowerShell's single quotation marks besides ').
std::size_t curly_single_quote_length(std::string_view text, std::size_t i) {
  if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto last = static_cast<unsigned char>(text[i + 2]);
    if (last >= 0x98 && last <= 0x9B) return 3;
  }
  return 0;
}

std::size_t single_quote_length(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\'') return 1;
  return curly_single_quote_length(text, i);
}

char powershell_escape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    case '0': return '\0';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'v': return '\v';
    case 'e': return '\x1b';
    default: return c;
  }
}

// The words of a command line as a splitter gathers them.
struct WordCollector {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // also true for a word made only of empty quotes

  void add(char c) {
    word.push_back(c);
    in_word = true;
  }
  void add(std::string_view text) {
    word.append(text);
    in_word = true;
  }
  // Steps over a separator (ending the word) or a comment starting a word; false when neither.
  bool skip_blank(std::string_view text, std::size_t& i) {
    if (is_separator(text[i])) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      ++i;
      return true;
    }
    if (text[i] == '#' && !in_word) {
      while (i < text.size() && text[i] != '\n') ++i;
      return true;
    }
    return false;
  }
  std::vector<std::string> finish() {
    if (in_word) words.push_back(std::move(word));
    return std::move(words);
  }
};

struct CurlOption {
  std::string_view short_name;
  std::string_view long_name;
};

// Options whose value the import uses.
constexpr CurlOption kMethod{"-X", "--request"};
constexpr CurlOption kHeader{"-H", "--header"};
constexpr CurlOption kCookie{"-b", "--cookie"};
constexpr CurlOption kUser{"-u", "--user"};
constexpr std::array<std::string_view, 4> kDataOptions = {"-d", "--data", "--data-raw", "--data-binary"};

// Options that take a value the import has no use for: the value is skipped with the option, so
// that it is not mistaken for the URL.
constexpr std::array<std::string_view, 40> kIgnoredWithValue = {
    "-o", "--output", "-m", "--max-time", "--connect-timeout", "-x", "--proxy", "-w", "--write-out", "-U",
    "--proxy-user", "-E", "--cert", "--key", "--cacert", "--capath", "-r", "--range", "-T", "--upload-file",
    "-F", "--form", "--data-urlencode", "-c", "--cookie-jar", "--retry", "--resolve", "--interface", "-K",
    "--config", "--limit-rate", "--max-redirs", "-y", "--speed-time", "-Y", "--speed-limit", "--connect-to",
    "--data-ascii", "--form-string", "--retry-delay"};

bool named(std::string_view word, const CurlOption& option) {
  return word == option.short_name || word == option.long_name;
}

std::string value_missing(std::string_view short_name) { return std::string(short_name) + " requires a value"; }

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// A row more than a list may hold refuses the import, as the bridge refuses such a request.
std::expected<void, std::string> add_row(std::vector<EditableKeyValue>& rows, std::string_view list, std::string name,
                                         std::string value) {
  if (rows.size() >= kMaxListEntries) return std::unexpected(too_many_entries(list));
  rows.push_back({std::move(name), std::move(value), true});
  return {};
}

std::expected<void, std::string> add_header(ComposerRequest& request, std::string name, std::string value) {
  return add_row(request.headers, "headers", std::move(name), std::move(value));
}

bool is_json_text(std::string_view text) { return Json::accept(text); }

}  // namespace

std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text) {
  WordCollector words;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (words.skip_blank(text, i)) continue;
    if (c == '\\') {
      if (i + 1 >= text.size()) words.add('\\');
      else if (text[i + 1] != '\n') words.add(text[i + 1]);  // a backslash before a line feed continues the line
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::unexpected(std::string(kMissingQuote));
      words.add(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      i += 2;
      if (!read_ansi_c_quoted(text, i, words.word)) return std::unexpected(std::string(kMissingQuote));
      words.in_word = true;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size() && !closed) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
        } else if (d == '\\' && i + 1 < text.size()) {
          const char next = text[i + 1];
          if (next == '"' || next == '$' || next == '\\' || next == '`') words.word.push_back(next);
          else if (next != '\n') words.word += std::string("\\") + next;
          i += 2;
        } else {
          words.word.push_back(d);
          ++i;
        }
      }
      if (!closed) return std::unexpected(std::string(kMissingQuote));
      words.in_word = true;
    } else {
      words.add(c);
      ++i;
    }
  }
  return words.finish();
}

std::expected<std::vector<std::string>, std::string> split_powershell_words(std::string_view text) {
  WordCollector words;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (words.skip_blank(text, i)) continue;
    if (c == '`') {
      if (i + 1 < text.size() && text[i + 1] != '\n') words.add(powershell_escape(text[i + 1]));  // before a line feed: continues the line
      i += 2;
    } else if (std::size_t open = single_quote_length(text, i); open > 0) {
      i += open;
      bool closed = false;
      while (i < text.size() && !closed) {
        if (std::size_t quote = single_quote_length(text, i); quote > 0) {
          if (std::size_t again = single_quote_length(text, i + quote); again > 0) {
            words.word.append(text.substr(i, quote));  // a doubled quotation mark stands for one
            i += quote + again;
          } else {
            i += quote;
            closed = true;
          }
        } else {
          words.word.push_back(text[i++]);
        }
      }
      if (!closed) return std::unexpected(std::string(kMissingQuote));
      words.in_word = true;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size() && !closed) {
        const char d = text[i];
        if (d == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          words.word.push_back('"');
          i += 2;
        } else if (d == '"') {
          closed = true;
          ++i;
        } else if (d == '`' && i + 1 < text.size()) {
          words.word.push_back(powershell_escape(text[i + 1]));
          i += 2;
        } else {
          words.word.push_back(d);
          ++i;
        }
      }
      if (!closed) return std::unexpected(std::string(kMissingQuote));
      words.in_word = true;
    } else {
      words.add(c);
      ++i;
    }
  }
  return words.finish();
}

std::expected<ComposerRequest, std::string> parse_curl_command(std::string_view pasted) {
  const std::string text = without_carriage_returns_before_line_feeds(pasted);
  const std::string_view command = trim_white_space(text);
  const bool powershell = command.find("`\n") != std::string_view::npos;
  auto split = powershell ? split_powershell_words(command) : split_shell_words(command);
  if (!split) return std::unexpected("Could not parse the command: " + split.error());
  std::vector<std::string>& words = *split;
  if (!words.empty() && (words.front() == "curl" || words.front() == "curl.exe")) words.erase(words.begin());

  ComposerRequest request = new_composer_request();
  bool has_url = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_value = i + 1 < words.size();
    auto next_value = [&]() -> const std::string& { return words[++i]; };
    if (named(word, kMethod)) {
      if (!has_value) return std::unexpected(value_missing("-X"));
      request.method = next_value();
    } else if (named(word, kHeader)) {
      if (!has_value) return std::unexpected(value_missing("-H"));
      const std::string& value = next_value();
      const std::size_t colon = value.find(':');
      if (colon == std::string::npos) return std::unexpected("Malformed header: " + value);
      auto added = add_header(request, trimmed(std::string_view(value).substr(0, colon)),
                              trimmed(std::string_view(value).substr(colon + 1)));
      if (!added) return std::unexpected(std::move(added.error()));
    } else if (std::find(kDataOptions.begin(), kDataOptions.end(), word) != kDataOptions.end()) {
      if (!has_value) return std::unexpected(value_missing("-d"));
      if (request.method == "GET") request.method = "POST";
      request.body.value = body::RawText{next_value()};
    } else if (named(word, kCookie)) {
      if (!has_value) return std::unexpected(value_missing("-b"));
      std::string_view rest = next_value();
      while (true) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = trim_white_space(rest.substr(0, semicolon));
        if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
          auto added = add_row(request.cookies, "cookies", trimmed(piece.substr(0, equals)), trimmed(piece.substr(equals + 1)));
          if (!added) return std::unexpected(std::move(added.error()));
        }
        if (semicolon == std::string_view::npos) break;
        rest = rest.substr(semicolon + 1);
      }
    } else if (named(word, kUser)) {
      if (!has_value) return std::unexpected(value_missing("-u"));
      const std::string& value = next_value();
      const std::size_t colon = value.find(':');
      request.auth = AuthConfig{AuthMode::Basic, std::nullopt, value.substr(0, colon),
                                colon == std::string::npos ? std::string() : value.substr(colon + 1)};
    } else if ((word == "-A" || word == "--user-agent") && has_value) {
      if (auto added = add_header(request, "User-Agent", next_value()); !added) return std::unexpected(added.error());
    } else if ((word == "-e" || word == "--referer") && has_value) {
      if (auto added = add_header(request, "Referer", next_value()); !added) return std::unexpected(added.error());
    } else if (word == "--url" && has_value) {
      const std::string& value = next_value();
      if (!has_url) request.url = value;
      has_url = true;
    } else if (std::find(kIgnoredWithValue.begin(), kIgnoredWithValue.end(), word) != kIgnoredWithValue.end()) {
      if (has_value) ++i;
    } else if (word.starts_with("-")) {
      // Flags such as -s, -L, --compressed, and options this import does not know.
    } else if (!has_url) {
      request.url = word;
      has_url = true;
    }
  }
  if (!has_url) return std::unexpected(std::string("Could not find a URL in the pasted command."));

  if (const auto* raw = std::get_if<body::RawText>(&request.body.value)) {
    for (const auto& header : request.headers) {
      if (!equals_ignore_ascii_case(header.name, "content-type")) continue;
      std::string lowered = header.value;
      std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                     [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      if (lowered.find("json") == std::string::npos) continue;
      if (is_json_text(raw->text)) request.body.value = body::Json{raw->text};
      break;
    }
  }
  return request;
}

namespace {

// A scheme (a letter, then letters, digits, "+", "-" or ".") followed by "://".
bool is_absolute_form(std::string_view target) {
  const auto end = target.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(target[0])) return false;
  for (char c : target.substr(1, end - 1)) {
    if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::expected<ComposerRequest, std::string> parse_raw_http_request(std::string_view pasted) {
  const std::string text = without_carriage_returns_before_line_feeds(pasted);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  if (lines.empty()) return std::unexpected(std::string("Empty input."));

  const auto request_line = split_white_space(lines[0]);
  if (request_line.empty()) return std::unexpected(std::string("Missing HTTP method."));
  if (request_line.size() < 2) return std::unexpected(std::string("Missing request path."));

  ComposerRequest request = new_composer_request();
  request.method = std::string(request_line[0]);
  const std::string path(request_line[1]);
  std::string host;
  std::size_t index = 1;
  for (; index < lines.size() && !lines[index].empty(); ++index) {
    const std::string_view line = lines[index];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    if (equals_ignore_ascii_case(name, "host")) host = value;
    if (auto added = add_header(request, std::move(name), std::move(value)); !added) return std::unexpected(added.error());
  }
  std::string body;
  for (std::size_t i = index + 1; i < lines.size(); ++i) {
    if (i > index + 1) body.push_back('\n');
    body.append(lines[i]);
  }
  if (!body.empty()) request.body.value = body::RawText{std::move(body)};
  // An absolute-form target ("GET http://h/a HTTP/1.1", as sent to a proxy) names the destination itself.
  if (is_absolute_form(path)) {
    request.url = path;
    return request;
  }
  if (host.empty()) return std::unexpected(std::string("Missing Host header \xE2\x80\x94 cannot determine the destination."));
  request.url = "https://" + host + path;
  return request;
}

namespace {

// The capture limit a proxy's reason names ("Body exceeds capture limit (10485760 bytes)."), if any.
std::optional<std::uint64_t> capture_limit_named(std::string_view reason) {
  constexpr std::string_view kLimit = "capture limit (";
  const auto start = reason.find(kLimit);
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view rest = reason.substr(start + kLimit.size());
  std::uint64_t limit = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), limit);
  if (error != std::errc{} || !std::string_view(end, rest.data() + rest.size()).starts_with(" bytes)")) return std::nullopt;
  return limit;
}

// "10 MiB", "64 KiB", "1000-byte": a limit as it reads before "capture limit".
std::string limit_text(std::uint64_t limit) {
  constexpr std::uint64_t kKiB = 1024;
  if (limit >= kKiB * kKiB && limit % (kKiB * kKiB) == 0) return std::to_string(limit / (kKiB * kKiB)) + " MiB";
  if (limit >= kKiB && limit % kKiB == 0) return std::to_string(limit / kKiB) + " KiB";
  return std::to_string(limit) + "-byte";
}

// Why a recorded body's bytes are not at hand, as a clause; none when they are (or there were none).
std::optional<std::string> why_body_missing(const storage::Body& body) {
  if (const auto* unavailable = std::get_if<storage::UnavailableBody>(&body.value)) {
    if (auto limit = capture_limit_named(unavailable->reason)) {
      return "it was larger than the " + limit_text(*limit) + " capture limit";
    }
    std::string reason = trimmed(unavailable->reason);
    if (reason.ends_with('.')) reason.pop_back();
    return reason.empty() ? std::string("no reason was recorded") : reason;
  }
  if (const auto* deferred = std::get_if<storage::DeferredBody>(&body.value)) {
    return "only its size, " + count_text(deferred->size_bytes, "byte", "bytes") + ", was stored";
  }
  return std::nullopt;
}

// The headers that announce a body or ask the server to wait before it comes: without the body
// they keep the server waiting for bytes that never come.
bool announces_body(std::string_view name) { return is_body_framing_header(name) || equals_ignore_ascii_case(name, "expect"); }

}  // namespace

ComposerRequest composer_request_from_recorded(const storage::Request& recorded) {
  ComposerRequest request = new_composer_request();
  request.method = recorded.method;
  request.url = recorded.url;
  request.body_not_captured = why_body_missing(recorded.body);
  for (const auto& parameter : recorded.query_params) request.query_params.push_back({parameter.name, parameter.value, true});
  for (const auto& header : recorded.headers) {
    if (request.body_not_captured && announces_body(header.name)) continue;
    request.headers.push_back({header.name, header.value, true});
  }
  for (const auto& cookie : recorded.cookies) request.cookies.push_back({cookie.name, cookie.value, true});
  if (const auto* loaded = std::get_if<storage::LoadedBody>(&recorded.body.value)) {
    const std::string bytes(loaded->bytes.begin(), loaded->bytes.end());
    if (is_valid_utf8(bytes)) {
      if (recorded.content_type && recorded.content_type->find("json") != std::string::npos) request.body.value = body::Json{bytes};
      else request.body.value = body::RawText{bytes};
    } else {
      request.body.value = body::Binary{encode_base64(bytes), recorded.content_type.value_or("")};
    }
  }
  return request;
}

}  // namespace norvanta::composer
