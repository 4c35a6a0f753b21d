// The four snippet writers.

#include "composer/snippets.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

#include <cstdio>
#include <functional>

namespace norvanta::composer {

namespace {

constexpr std::string_view kBinaryOmitted = "# binary body omitted from generated command";

std::string curl_snippet(const PreparedRequest& request, std::string_view program, std::string_view separator,
                         const std::function<std::string(std::string_view)>& quote) {
  std::vector<std::string> parts;
  parts.push_back(std::string(program) + " -X " + quote(request.method));
  parts.push_back(quote(request.url));
  for (const auto& header : request.headers) parts.push_back("-H " + quote(header.name + ": " + header.value));
  if (!request.body.empty()) {
    // A NUL cannot travel in a command-line argument, so such a body counts as binary here.
    const bool printable = is_valid_utf8(request.body) && request.body.find('\0') == std::string::npos;
    parts.push_back(printable ? "--data-raw " + quote(request.body) : std::string(kBinaryOmitted));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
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
  std::string header_lines;
  for (const auto& header : request.headers) {
    if (!header_lines.empty()) header_lines += ",\n";
    header_lines += "    " + js_string_literal(header.name) + ": " + js_string_literal(header.value);
  }
  std::string body_member;
  if (!request.body.empty()) {
    body_member = is_valid_utf8(request.body) ? ",\n  body: " + js_string_literal(request.body)
                                             : ",\n  body: /* binary body omitted */ undefined";
  }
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
