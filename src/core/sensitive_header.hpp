#pragma once
// Which header names carry credentials. Rule explanations hide the values of
// such headers, and the privacy and security findings report them; all of them
// ask this one predicate.

#include <string_view>

namespace norvanta {

// True when the name, with A-Z lowered to a-z, is "cookie", "set-cookie" or
// "authorization", or contains "api-key" or "apikey"; false otherwise (also for
// the empty name).
bool is_sensitive_header(std::string_view name);

}  // namespace norvanta
