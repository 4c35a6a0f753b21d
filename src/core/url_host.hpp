#pragma once
// Pieces of the URL parser shared by its source files (not for other modules: use core/url.hpp):
// percent-encode sets and host parsing.

#include <expected>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace norvanta::url_detail {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Whether the byte is percent-encoded in that set (every byte above 0x7E is).
bool in_encode_set(unsigned char byte, EncodeSet set);
// Appends the byte, percent-encoded ("%" and two upper-case hex digits) when it is in the set.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);

// A host as it stands between "//" (and any credentials) and the port, turned into its serialised
// form: "[v6]", dotted IPv4, an ASCII domain, or for URLs of non-special schemes (`opaque`) the
// percent-encoded text.
std::expected<std::string, UrlError> parse_host(std::string_view input, bool opaque);

}  // namespace norvanta::url_detail
