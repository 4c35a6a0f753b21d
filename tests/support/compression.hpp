#pragma once
// Bodies coded as a server sends them, for fixtures.

#include <string>
#include <string_view>

namespace norvanta::testing {

// `text` under Content-Encoding: gzip (zlib at its default level).
std::string gzip_coded(std::string_view text);

}  // namespace norvanta::testing
