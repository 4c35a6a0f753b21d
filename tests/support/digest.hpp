#pragma once
// The SHA-256 of a text as lower-case hex: long texts are pinned in tests by their digest.

#include <string>
#include <string_view>

namespace norvanta::testing {

std::string sha256_hex(std::string_view text);

}  // namespace norvanta::testing
