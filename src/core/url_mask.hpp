#pragma once
// URLs written where values must not be copied (finding texts and what is built from them): the
// query's names stay readable, its values and the fragment are masked.

#include <string>
#include <string_view>

namespace norvanta {

// What stands for a value in a masked URL.
inline constexpr std::string_view kMaskedUrlValue = "***";

// The URL text with each query value (a "&"-separated piece after its first "=", or the whole
// piece when it has none) and the fragment replaced by `kMaskedUrlValue`; names, the path and the
// rest stay as written. Works on any text, parsed or not, so "/me?session=x#y" gives
// "/me?session=***#***". The same text always gives the same result.
std::string mask_url_values(std::string_view url);

}  // namespace norvanta
