#pragma once
// Cookies of captured traffic: the pairs of a request's Cookie headers and the cookies that a
// response's Set-Cookie headers set, with their attributes.

#include "storage/traffic_model.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace norvanta::proxy {

// Every "name=value" piece of every Cookie header, in order; pieces without "=" are skipped.
std::vector<storage::Cookie> collect_request_cookies(const std::vector<storage::Header>& headers);
std::optional<storage::Cookie> parse_cookie_header(std::string_view piece);

// One cookie per Set-Cookie header that has a "name=value" first piece.
std::vector<storage::Cookie> collect_response_cookies(const std::vector<storage::Header>& headers);
// Attributes read: Secure, HttpOnly, Path, Domain, SameSite and Expires (an RFC 2822 date; any
// other form leaves it empty). Other attributes are ignored.
std::optional<storage::Cookie> parse_set_cookie(std::string_view value);

// "Wed, 21 Oct 2015 07:28:00 GMT" or with a numeric zone "+0200", as UTC.
std::optional<Timestamp> parse_rfc2822_date(std::string_view text);

}  // namespace norvanta::proxy
