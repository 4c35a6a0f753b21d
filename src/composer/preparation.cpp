// Request preparation, the body modes, and the two encoders it needs.

#include "composer/preparation.hpp"

#include "core/debug_text.hpp"
#include "core/http_token.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

#include <array>

namespace norvanta::composer {

namespace {

using Prepared = std::expected<std::string, ComposerError>;

Prepared substitute(std::string_view text, const Environment* environment) {
  auto filled = substitute_variables(text, environment);
  if (!filled) return std::unexpected(ComposerError{ComposerError::Kind::MissingVariable, std::move(filled.error().name)});
  return std::move(*filled);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0xF]);
}

// Substitutes name then value of each enabled row, in order.
std::expected<std::vector<std::pair<std::string, std::string>>, ComposerError> filled_rows(
    const std::vector<EditableKeyValue>& rows, const Environment* environment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    if (!row.enabled) continue;
    auto name = substitute(row.name, environment);
    if (!name) return std::unexpected(name.error());
    auto value = substitute(row.value, environment);
    if (!value) return std::unexpected(value.error());
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::expected<Url, ComposerError> parse_target(const ComposerRequest& request, const Environment* environment) {
  auto text = substitute(request.url, environment);
  if (!text) return std::unexpected(text.error());
  auto url = parse_url(*text);
  if (!url) {
    return std::unexpected(
        ComposerError{ComposerError::Kind::InvalidUrl, "Invalid URL: " + std::string(url_error_text(url.error()))});
  }
  if (!url->has_host() || url->host().empty()) return std::unexpected(ComposerError{ComposerError::Kind::InvalidUrl, "Missing host"});
  if (url->scheme() != "http" && url->scheme() != "https") {
    return std::unexpected(ComposerError{ComposerError::Kind::InvalidUrl, "Unsupported scheme: " + url->scheme()});
  }
  return std::move(*url);
}

std::expected<PreparedBody, ComposerError> text_body(std::string_view text, const Environment* environment,
                                                     std::string content_type) {
  auto filled = substitute(text, environment);
  if (!filled) return std::unexpected(filled.error());
  return PreparedBody{std::move(*filled), std::move(content_type)};
}

std::expected<PreparedBody, ComposerError> multipart_body(const std::vector<MultipartField>& fields,
                                                          const Environment* environment) {
  std::string boundary = "norvanta-boundary-";
  for (char c : Uuid::random_v4().to_string()) {
    if (c != '-') boundary.push_back(c);
  }
  std::string bytes;
  for (const auto& field : fields) {
    if (!field.enabled) continue;
    bytes += "--" + boundary + "\r\n";
    auto name = substitute(field.name, environment);
    if (!name) return std::unexpected(name.error());
    bytes += "Content-Disposition: form-data; name=\"" + *name + "\"";
    if (field.filename && field.content_base64) {
      bytes += "; filename=\"" + *field.filename + "\"\r\n\r\n";
      // A file whose content does not decode is sent empty rather than failing the request.
      if (auto content = decode_base64(*field.content_base64)) bytes += *content;
    } else {
      bytes += "\r\n\r\n";
      auto value = substitute(field.value, environment);
      if (!value) return std::unexpected(value.error());
      bytes += *value;
    }
    bytes += "\r\n";
  }
  bytes += "--" + boundary + "--\r\n";
  return PreparedBody{std::move(bytes), "multipart/form-data; boundary=" + boundary};
}

bool has_header(const std::vector<storage::Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignore_ascii_case(header.name, name)) return true;
  }
  return false;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string composer_error_message(const ComposerError& error) {
  switch (error.kind) {
    case ComposerError::Kind::MissingVariable: return "Missing environment variable: " + error.text;
    case ComposerError::Kind::InvalidUrl: return error.text;
    default: return "Invalid JSON body: " + error.text;
  }
}

std::string composer_error_debug(const ComposerError& error) {
  static constexpr std::array<std::string_view, 3> kNames = {"MissingVariable", "InvalidUrl", "InvalidJson"};
  return std::string(kNames[static_cast<std::size_t>(error.kind)]) + "(" + debug_quoted(error.text) + ")";
}

std::expected<PreparedRequest, ComposerError> build_composer_request(const ComposerRequest& request,
                                                                    const Environment* environment) {
  auto url = parse_target(request, environment);
  if (!url) return std::unexpected(url.error());

  auto query = filled_rows(request.query_params, environment);
  if (!query) return std::unexpected(query.error());
  // Enabled rows replace the URL's own query (an opened recording carries both); with none, the
  // query typed into the URL is what the user means to send.
  if (!query->empty()) {
    std::string text;
    for (const auto& [name, value] : *query) {
      if (!text.empty()) text.push_back('&');
      text += form_urlencode_bytes(name) + "=" + form_urlencode_bytes(value);
    }
    url->set_query(text);
  }

  PreparedRequest prepared;
  prepared.method = request.method;
  prepared.url = url->href();

  auto headers = filled_rows(request.headers, environment);
  if (!headers) return std::unexpected(headers.error());
  for (auto& [name, value] : *headers) prepared.headers.push_back({std::move(name), std::move(value)});

  auto cookies = filled_rows(request.cookies, environment);
  if (!cookies) return std::unexpected(cookies.error());
  if (!cookies->empty()) {
    std::string joined;
    for (const auto& [name, value] : *cookies) {
      if (!joined.empty()) joined += "; ";
      joined += name + "=" + value;
    }
    prepared.headers.push_back({"Cookie", std::move(joined)});
  }

  const AuthConfig& auth = request.auth;
  if (auth.mode == AuthMode::Bearer) {
    auto token = substitute(auth.token.value_or(""), environment);
    if (!token) return std::unexpected(token.error());
    prepared.headers.push_back({"Authorization", "Bearer " + *token});
  } else if (auth.mode == AuthMode::Basic) {
    auto username = substitute(auth.username.value_or(""), environment);
    if (!username) return std::unexpected(username.error());
    auto password = substitute(auth.password.value_or(""), environment);
    if (!password) return std::unexpected(password.error());
    prepared.headers.push_back({"Authorization", "Basic " + encode_base64(*username + ":" + *password)});
  }

  auto body = build_composer_body(request.body, environment);
  if (!body) return std::unexpected(body.error());
  prepared.body = std::move(body->bytes);
  prepared.content_type = std::move(body->content_type);
  // Without it a multipart body could not be read (the boundary lives only here), and a JSON body
  // would go out untyped; a type the user lists wins.
  if (prepared.content_type && !prepared.content_type->empty() && !prepared.body.empty() &&
      !has_header(prepared.headers, "content-type")) {
    prepared.headers.push_back({"Content-Type", *prepared.content_type});
  }
  if (prepared.body.empty()) prepared.body_not_captured = request.body_not_captured;
  return prepared;
}

std::expected<PreparedBody, ComposerError> build_composer_body(const ComposerBody& body, const Environment* environment) {
  if (const auto* json = std::get_if<body::Json>(&body.value)) {
    auto filled = substitute(json->text, environment);
    if (!filled) return std::unexpected(filled.error());
    try {
      [[maybe_unused]] const Json accepted = Json::parse(*filled);  // only the verdict counts
    } catch (const Json::exception& error) {
      return std::unexpected(ComposerError{ComposerError::Kind::InvalidJson, error.what()});
    }
    return PreparedBody{std::move(*filled), "application/json"};
  }
  if (const auto* form = std::get_if<body::FormUrlEncoded>(&body.value)) {
    auto fields = filled_rows(form->fields, environment);
    if (!fields) return std::unexpected(fields.error());
    std::string bytes;
    for (const auto& [name, value] : *fields) {
      if (!bytes.empty()) bytes.push_back('&');
      bytes += form_urlencode(name) + "=" + form_urlencode(value);
    }
    return PreparedBody{std::move(bytes), "application/x-www-form-urlencoded"};
  }
  if (const auto* multipart = std::get_if<body::Multipart>(&body.value)) return multipart_body(multipart->fields, environment);
  if (const auto* raw = std::get_if<body::RawText>(&body.value)) return text_body(raw->text, environment, "text/plain");
  if (const auto* xml = std::get_if<body::Xml>(&body.value)) return text_body(xml->text, environment, "application/xml");
  if (const auto* binary = std::get_if<body::Binary>(&body.value)) {
    auto bytes = decode_base64(binary->base64);
    if (!bytes) return std::unexpected(ComposerError{ComposerError::Kind::InvalidJson, "Invalid base64 binary body"});
    return PreparedBody{std::move(*bytes), binary->content_type};
  }
  return PreparedBody{};
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0);
    for (std::size_t j = 0; j < 4; ++j) out.push_back(j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  std::string out;
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    const std::size_t n = std::min<std::size_t>(4, chars.size() - i);
    if (n == 1) return std::nullopt;
    const int a = base64_value(chars[i]);
    const int b = base64_value(chars[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    if (n < 3 || chars[i + 2] == '=') continue;
    const int c = base64_value(chars[i + 2]);
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char>(((b & 0xF) << 4) | (c >> 2)));
    if (n < 4 || chars[i + 3] == '=') continue;
    const int d = base64_value(chars[i + 3]);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<char>(((c & 0x3) << 6) | d));
  }
  return out;
}

bool is_body_framing_header(std::string_view name) {
  return equals_ignore_ascii_case(name, "content-length") || equals_ignore_ascii_case(name, "transfer-encoding");
}

bool is_http_token(std::string_view text) { return norvanta::is_http_token(text); }

bool is_sendable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> first_unsendable_header(const std::vector<storage::Header>& headers) {
  for (const auto& header : headers) {
    if (!is_http_token(header.name) || !is_sendable_header_value(header.value)) return header.name;
  }
  return std::nullopt;
}

}  // namespace norvanta::composer
