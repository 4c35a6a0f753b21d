#pragma once
// The e-mail and phone shapes the privacy family searches query values for. RE2 keeps the search
// linear in the value's length; the Unicode digit, white-space and word-boundary classes are
// spelled out because RE2's short classes are ASCII only.

#include <string_view>

namespace norvanta::intelligence {

bool contains_email_shape(std::string_view text);
bool contains_phone_shape(std::string_view text);

}  // namespace norvanta::intelligence
