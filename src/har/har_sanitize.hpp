#pragma once
// What a sanitised HAR export hides: the names that mark a header or a query parameter as a
// credential, and the URL with the values of such parameters replaced. Everything else of a URL
// stays byte for byte.

#include <string>
#include <string_view>

namespace norvanta::har {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// True for cookie and set-cookie, and for every name that contains token, secret, password,
// session, api-key, apikey or auth (authorization and proxy-authorization among them); ASCII
// case is ignored, other bytes must match.
bool is_sensitive_header_name(std::string_view name);

// True when the query parameter's name, percent-decoded, contains one of the words above.
bool is_sensitive_query_name(std::string_view name);

// The URL with the value of each sensitive query parameter replaced by kRedacted. A parameter
// without "=" has no value to hide; the fragment and all other parameters are kept as written.
std::string url_with_sensitive_query_values_redacted(std::string_view url);

}  // namespace norvanta::har
