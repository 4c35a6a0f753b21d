// The four snippet writers.

#include "composer/snippets.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>

namespace norvanta::composer {

namespace {

constexpr std::string_view kBinaryOmitted = "# binary body omitted from generated command";
// Linux takes one command-line argument of at most 128 KiB, its terminating NUL included; a longer
// one makes the shell fail with "Argument list too long" before curl runs.
constexpr std::size_t kLongestArgument = 128 * 1024 - 1;

// Text from elsewhere on a comment line: a line break in it (U+2028 and U+2029 end a JavaScript
// line too) would end the comment and start code of its own.
std::string on_one_line(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
      out.push_back(' ');
      i += 2;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    out.push_back(byte < 0x20 || byte == 0x7F ? ' ' : text[i]);
  }
  return out;
}

// Why the request carries no body although the recorded one had one; none when it is not so.
std::optional<std::string> not_captured_note(const PreparedRequest& request) {
  if (!request.body.empty() || !request.body_not_captured) return std::nullopt;
  return "it was not captured (" + on_one_line(*request.body_not_captured) + ")";
}

// The comment line that stands for a body a command-line argument cannot carry, or for one that
// was never captured; none when there is nothing to say.
std::optional<std::string> body_left_out(const PreparedRequest& request) {
  constexpr std::string_view kLeftOut = "# body omitted from generated command: ";
  const std::string_view body = request.body;
  if (auto note = not_captured_note(request)) return std::string(kLeftOut) + *note;
  if (body.empty()) return std::nullopt;
  if (!is_valid_utf8(body)) return std::string(kBinaryOmitted);
  if (body.find('\0') != std::string_view::npos) {
    return std::string(kLeftOut) + "it holds a NUL byte, which no command-line argument can carry";
  }
  if (body.size() > kLongestArgument) {
    return std::string(kLeftOut) + "its " + std::to_string(body.size()) +
           " bytes are more than a command-line argument can carry (128 KiB)";
  }
  return std::nullopt;
}

// The comment line that stands for a header whose "-H" argument is longer than one command-line
// argument can be; none when it fits. Its name is an HTTP token, safe on a comment line.
std::optional<std::string> header_left_out(const storage::Header& header) {
  const std::size_t length = header.name.size() + 2 + header.value.size();
  if (length <= kLongestArgument) return std::nullopt;
  return "# header " + header.name + " omitted from generated command: its " + std::to_string(length) +
         " bytes are more than a command-line argument can carry (128 KiB)";
}

// Whether an Accept-Encoding member names gzip, deflate or br without refusing it by "q=0".
bool asks_for_coding(std::string_view member) {
  const auto semicolon = member.find(';');
  const std::string_view coding = trim_white_space(member.substr(0, semicolon));
  if (!equals_ignore_ascii_case(coding, "gzip") && !equals_ignore_ascii_case(coding, "deflate") &&
      !equals_ignore_ascii_case(coding, "br")) {
    return false;
  }
  for (auto rest = semicolon; rest != std::string_view::npos;) {
    const auto next = member.find(';', rest + 1);
    const std::string_view parameter = trim_white_space(member.substr(rest + 1, next == std::string_view::npos ? next : next - rest - 1));
    if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=' &&
        parameter.substr(2).find_first_not_of("0.") == std::string_view::npos) {
      return false;
    }
    rest = next;
  }
  return true;
}

// curl sends such a request's Accept-Encoding as given but shows the answer coded unless it is
// told to decode it.
bool asks_for_compression(const std::vector<storage::Header>& headers) {
  for (const auto& header : headers) {
    if (!equals_ignore_ascii_case(header.name, "accept-encoding")) continue;
    const std::string_view value = header.value;
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = value.find(',', start);
      if (asks_for_coding(value.substr(start, comma == std::string_view::npos ? comma : comma - start))) return true;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// The arguments come first and the comment lines for what was left out last: a comment runs to
// the end of its line, so an argument after one would start a command of its own.
std::string curl_snippet(const PreparedRequest& request, std::string_view program, std::string_view separator,
                         const std::function<std::string(std::string_view)>& quote) {
  std::vector<std::string> parts;
  std::vector<std::string> left_out;
  parts.push_back(std::string(program) + " -X " + quote(request.method));
  // Without it curl reads "[1-3]" and "{a,b}" in a URL as patterns and fetches every URL they
  // spell instead of the one captured.
  parts.push_back("--globoff");
  // A URL that begins with "-" would be read as an option; --url takes it as the URL it is.
  parts.push_back(request.url.starts_with('-') ? "--url " + quote(request.url) : quote(request.url));
  const std::optional<std::string> body_comment = body_left_out(request);
  for (const auto& header : request.headers) {
    // Without its body a framing header would announce bytes that never come.
    if (body_comment && is_body_framing_header(header.name)) continue;
    if (auto comment = header_left_out(header)) left_out.push_back(std::move(*comment));
    else parts.push_back("-H " + quote(header.name + ": " + header.value));
  }
  if (asks_for_compression(request.headers)) parts.push_back("--compressed");
  if (body_comment) left_out.push_back(*body_comment);
  else if (!request.body.empty()) parts.push_back("--data-raw " + quote(request.body));
  std::move(left_out.begin(), left_out.end(), std::back_inserter(parts));
  return join_text(parts, separator);
}

}  // namespace

std::string posix_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string powershell_quoted(std::string_view text) {
  // PowerShell ends a single-quoted string at ' and at the curly quotes U+2018..U+201B as well;
  // doubling any of them keeps it literal.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\'') {
      out += "''";
      continue;
    }
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(text[i + 2]);
      if (last >= 0x98 && last <= 0x9B) {
        out += text.substr(i, 3);
        out += text.substr(i, 3);
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  out.push_back('\'');
  return out;
}

std::string js_string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string curl_posix_snippet(const PreparedRequest& request) {
  return curl_snippet(request, "curl", " \\\n  ", posix_quoted);
}

std::string curl_powershell_snippet(const PreparedRequest& request) {
  return curl_snippet(request, "curl.exe", " `\n  ", powershell_quoted);
}

std::string fetch_snippet(const PreparedRequest& request) {
  const bool binary = !is_valid_utf8(request.body);
  const std::optional<std::string> not_captured = not_captured_note(request);
  std::string header_lines;
  for (const auto& header : request.headers) {
    if ((binary || not_captured) && is_body_framing_header(header.name)) continue;
    if (!header_lines.empty()) header_lines += ",\n";
    header_lines += "    " + js_string_literal(header.name) + ": " + js_string_literal(header.value);
  }
  std::string body_member;
  if (not_captured) body_member = "\n  // body omitted: " + *not_captured;
  else if (binary) body_member = ",\n  body: /* binary body omitted */ undefined";
  else if (!request.body.empty()) body_member = ",\n  body: " + js_string_literal(request.body);
  return "fetch(" + js_string_literal(request.url) + ", {\n  method: " + js_string_literal(request.method) +
         ",\n  headers: {\n" + header_lines + "\n  }" + body_member + "\n});";
}

std::string raw_http_snippet(const PreparedRequest& request) {
  std::string target = request.url;
  std::string host;
  if (auto url = parse_url(request.url)) {
    target = url->pathname();
    if (auto query = url->query()) target += "?" + std::string(*query);
    host = std::string(url->host());
  }
  if (target.empty()) target = "/";
  std::string out = request.method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& header : request.headers) has_host = has_host || equals_ignore_ascii_case(header.name, "host");
  if (!host.empty() && !has_host) out += "Host: " + host + "\r\n";
  for (const auto& header : request.headers) out += header.name + ": " + header.value + "\r\n";
  out += "\r\n";
  if (is_valid_utf8(request.body)) out += request.body;
  else out += "[binary body, " + std::to_string(request.body.size()) + " bytes]";
  return out;
}

CodeSnippets code_snippets(const PreparedRequest& request) {
  return {curl_posix_snippet(request), curl_powershell_snippet(request), fetch_snippet(request), raw_http_snippet(request)};
}

}  // namespace norvanta::composer
