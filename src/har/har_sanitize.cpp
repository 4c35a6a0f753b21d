// The credential name rule and the hiding of values under such names in an entry's headers,
// cookies, URLs, form fields and JSON bodies.

#include "har/har_sanitize.hpp"

#include "core/hex.hpp"
#include "core/text.hpp"
#include "har/json_redaction.hpp"

#include <array>

namespace norvanta::har {
namespace {

// Words and whole names as they read with "-" and "_" left out (api-key, api_key and apiKey alike).
constexpr std::array<std::string_view, 13> kCredentialWords = {
    "token", "secret",    "password",   "passwd",     "pwd",       "session", "auth",
    "apikey", "accesskey", "privatekey", "credential", "signature", "jwt"};
constexpr std::array<std::string_view, 4> kCredentialNames = {"key", "sig", "sid", "code"};
// Endings and the prefix need their separator: "monkey" does not end in "-key".
constexpr std::array<std::string_view, 2> kCredentialEndings = {"-key", "-sid"};
constexpr std::string_view kAmazonPrefix = "x-amz-";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-case ASCII with "_" written as "-".
std::string folded_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) out.push_back(c == '_' ? '-' : lower_ascii(c));
  return out;
}

// Lower-case ASCII with "-" and "_" left out.
std::string joined_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '-' && c != '_') out.push_back(lower_ascii(c));
  return out;
}

// The "&"-separated pairs of `pairs` with the value of each credential name replaced; a piece
// without "=" has no value to hide and stays as it is.
std::string pairs_with_credentials_redacted(std::string_view pairs) {
  std::string out;
  out.reserve(pairs.size());
  std::size_t start = 0;
  while (true) {
    const auto amp = pairs.find('&', start);
    const std::string_view piece = pairs.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && is_sensitive_query_name(piece.substr(0, equals))) {
      out += piece.substr(0, equals + 1);
      out += kRedacted;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    start = amp + 1;
  }
}

// Where the authority of a URL text begins: after "scheme://" or a leading "//"; npos when the
// text has none (a path, an opaque URL such as mailto:).
std::size_t authority_start(std::string_view url) {
  if (url.starts_with("//")) return 2;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::string_view::npos;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!scheme_char) return std::string_view::npos;
  }
  return url.substr(colon + 1).starts_with("//") ? colon + 3 : std::string_view::npos;
}

// The URL before its query and fragment, with any userinfo replaced.
std::string base_with_userinfo_redacted(std::string_view base) {
  const std::size_t start = authority_start(base);
  if (start == std::string_view::npos) return std::string(base);
  // Browsers end the authority at a backslash as well as at a slash.
  const std::size_t end = std::min(base.find_first_of("/\\", start), base.size());
  const std::size_t at = base.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(base);
  return std::string(base.substr(0, start)) + std::string(kRedacted) + std::string(base.substr(start + at));
}

std::string fragment_with_credentials_redacted(std::string_view fragment) {
  const auto mark = fragment.find('?');
  if (mark == std::string_view::npos) return pairs_with_credentials_redacted(fragment);
  return std::string(fragment.substr(0, mark + 1)) + pairs_with_credentials_redacted(fragment.substr(mark + 1));
}

void redact_values(std::vector<HarNameValue>& list, bool (*sensitive)(std::string_view)) {
  for (auto& item : list)
    if (sensitive(item.name)) item.value = std::string(kRedacted);
}

void redact_cookies(std::vector<HarCookie>& cookies) {
  for (auto& cookie : cookies) cookie.value = std::string(kRedacted);
}

// Header values that are URLs or paths: their credentials are hidden when the header's name is
// not itself a credential name (then the whole value already is). HTTP/2 and HTTP/3 carry the
// request's path and query in the pseudo-header ":path", which browsers write into HAR files.
void redact_url_headers(std::vector<HarNameValue>& headers) {
  for (auto& header : headers) {
    if (equals_ignore_ascii_case(header.name, "location") || equals_ignore_ascii_case(header.name, "referer") ||
        equals_ignore_ascii_case(header.name, ":path"))
      header.value = url_with_credentials_redacted(header.value);
  }
}

bool is_form_type(std::string_view mime_type) {
  const std::string_view essence = trim_white_space(mime_type.substr(0, mime_type.find(';')));
  return equals_ignore_ascii_case(essence, "application/x-www-form-urlencoded");
}

// A body text: a form's credential fields, or a JSON text's credential members, hidden.
void redact_body_text(std::string& text, std::string_view mime_type) {
  if (is_form_type(mime_type)) {
    text = form_with_credentials_redacted(text);
    return;
  }
  // Any text that reads as JSON, whatever type it was sent under.
  if (auto redacted = json_with_values_replaced(text, is_credential_name, kRedacted)) text = std::move(*redacted);
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::string joined = joined_name(name);
  for (auto word : kCredentialWords)
    if (joined.find(word) != std::string::npos) return true;
  for (auto whole : kCredentialNames)
    if (joined == whole) return true;
  const std::string folded = folded_name(name);
  for (auto ending : kCredentialEndings)
    if (folded.ends_with(ending)) return true;
  return folded.starts_with(kAmazonPrefix);
}

bool is_sensitive_header_name(std::string_view name) {
  return equals_ignore_ascii_case(name, "cookie") || equals_ignore_ascii_case(name, "set-cookie") ||
         is_credential_name(name);
}

bool is_sensitive_query_name(std::string_view name) { return is_credential_name(percent_decode(name)); }

std::string url_with_credentials_redacted(std::string_view url) {
  const auto hash = url.find('#');
  const std::string_view before_fragment = url.substr(0, hash);
  const auto mark = before_fragment.find('?');
  std::string out = base_with_userinfo_redacted(before_fragment.substr(0, mark));
  if (mark != std::string_view::npos) out += "?" + pairs_with_credentials_redacted(before_fragment.substr(mark + 1));
  if (hash != std::string_view::npos) out += "#" + fragment_with_credentials_redacted(url.substr(hash + 1));
  return out;
}

std::string form_with_credentials_redacted(std::string_view form) { return pairs_with_credentials_redacted(form); }

void sanitize_entry(HarEntry& entry) {
  HarRequest& request = entry.request;
  request.url = url_with_credentials_redacted(request.url);
  redact_url_headers(request.headers);
  redact_values(request.headers, is_sensitive_header_name);
  redact_values(request.query_string, is_sensitive_query_name);
  redact_cookies(request.cookies);
  if (request.post_data && request.post_data->text) redact_body_text(*request.post_data->text, request.post_data->mime_type);

  HarResponse& response = entry.response;
  response.redirect_url = url_with_credentials_redacted(response.redirect_url);
  redact_url_headers(response.headers);
  redact_values(response.headers, is_sensitive_header_name);
  redact_cookies(response.cookies);
  if (response.content.text && !response.content.encoding) redact_body_text(*response.content.text, response.content.mime_type);
}

}  // namespace norvanta::har
