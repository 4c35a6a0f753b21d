#pragma once
// RFC 9110 tokens: the characters of HTTP methods and field names.

#include <string_view>

namespace norvanta {

// ALPHA, DIGIT or one of !#$%&'*+-.^_`|~
bool is_http_token_char(unsigned char c);

// A non-empty run of token characters.
bool is_http_token(std::string_view text);

}  // namespace norvanta
