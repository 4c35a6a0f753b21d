#pragma once
// The debug form of a text, as error debug forms and argument errors show it: the text in double
// quotes with a backslash before every double quote and backslash, tab, carriage return, line feed
// and NUL as \t, \r, \n and \0, and every other ASCII control character (DEL included) as "\u{"
// + its code in lower-case hexadecimal + "}". Every other byte, non-ASCII ones included, stays as
// it is; a single quote is not escaped. E.g. say "hi"<LF> gives "say \"hi\"\n" with the quotes.

#include <string>
#include <string_view>

namespace norvanta {

std::string debug_quoted(std::string_view text);

}  // namespace norvanta
