#pragma once
// Request preparation: a `ComposerRequest` with its optional environment becomes the exact
// method, URL, header list and body bytes that a send transmits and the snippets print.
//
// Order of the header list: the enabled user headers, then one "Cookie" (when a cookie row is
// enabled), then one "Authorization" (BEARER or BASIC), then "Content-Type" with the body mode's
// type when the user lists none and the body is not empty (it carries the multipart boundary).

#include "composer/environment.hpp"
#include "composer/model.hpp"
#include "storage/traffic_model.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::composer {

struct PreparedRequest {
  std::string method;  // copied unchanged: no substitution, no case change
  std::string url;     // serialised after parsing; enabled query rows replace the URL's own query
  std::vector<storage::Header> headers;
  std::string body;  // bytes
  std::optional<std::string> content_type;
  // The request's `body_not_captured` while its body is empty: the snippets say why it is missing.
  std::optional<std::string> body_not_captured = std::nullopt;
  bool operator==(const PreparedRequest&) const = default;
};

// The error of preparation, with fixed texts per kind.
struct ComposerError {
  enum class Kind { MissingVariable, InvalidUrl, InvalidJson };
  Kind kind;
  std::string text;  // the variable name, the URL message, or why the body is unusable
  bool operator==(const ComposerError&) const = default;
};

// "Missing environment variable: {name}", the URL text itself, or "Invalid JSON body: {text}".
std::string composer_error_message(const ComposerError& error);
// The debug form: MissingVariable("host"), InvalidUrl("Missing host"), InvalidJson("...").
std::string composer_error_debug(const ComposerError& error);

std::expected<PreparedRequest, ComposerError> build_composer_request(const ComposerRequest& request,
                                                                    const Environment* environment);

struct PreparedBody {
  std::string bytes;
  std::optional<std::string> content_type;
};
std::expected<PreparedBody, ComposerError> build_composer_body(const ComposerBody& body, const Environment* environment);

// Form-body encoding: letters, digits, "-", ".", "_", "~" stay; a space is "+"; every other byte
// is "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

// Standard Base64 with "=" padding and no line breaks.
std::string encode_base64(std::string_view bytes);
// Lenient decoding: CR and LF are dropped anywhere, missing padding and "=" ending a group in the
// middle are accepted; any other character outside the standard alphabet fails.
std::optional<std::string> decode_base64(std::string_view text);

// Content-Length and Transfer-Encoding (any letter case): the headers that frame a body. Sent
// without their body they make the server wait for bytes that never come.
bool is_body_framing_header(std::string_view name);

// A non-empty run of RFC 9110 token characters.
bool is_http_token(std::string_view text);
// Whether a header value can go on the wire: no control character but tab, no DEL.
bool is_sendable_header_value(std::string_view value);
// The name of the first header that cannot be sent as it stands (a name that is not a token, or a
// name or value with a line break, NUL or another control character), or none.
std::optional<std::string> first_unsendable_header(const std::vector<storage::Header>& headers);

}  // namespace norvanta::composer
