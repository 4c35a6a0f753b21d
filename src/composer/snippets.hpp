#pragma once
// Code snippets of a prepared request: curl for POSIX shells, curl.exe for PowerShell, a fetch
// call and the raw HTTP/1.1 text. The method, URL, headers and body are each a quoted literal of
// the snippet's language: nothing in them can end a quote or start a new command. The curl forms
// send the body with --data-raw (never read as "@file"), take a URL that begins with "-" by --url,
// turn URL globbing off (--globoff, so the one captured URL is fetched once) and add --compressed
// when Accept-Encoding asks for gzip, deflate or br. A body no command-line argument can carry
// (not UTF-8, holding a NUL, 128 KiB or longer) is left out with a comment line that says why, and
// its Content-Length and Transfer-Encoding headers with it; a header too long for one argument is
// left out with a comment line too. The comment lines close the command. A body that was never
// captured (`body_not_captured`) is named by a comment line in curl and fetch alike, and fetch
// leaves out the framing headers of a body it does not carry, as curl does.
// The raw text quotes nothing and shows what a send transmits; the snippets command refuses a
// method or header that is not valid HTTP.

#include "composer/execution_types.hpp"
#include "composer/preparation.hpp"

#include <string>
#include <string_view>

namespace norvanta::composer {

std::string curl_posix_snippet(const PreparedRequest& request);
std::string curl_powershell_snippet(const PreparedRequest& request);
std::string fetch_snippet(const PreparedRequest& request);
std::string raw_http_snippet(const PreparedRequest& request);
CodeSnippets code_snippets(const PreparedRequest& request);

// A double-quoted JavaScript string literal.
std::string js_string_literal(std::string_view text);
// 'text' for a POSIX shell (each ' written as '\'').
std::string posix_quoted(std::string_view text);
// 'text' for PowerShell: every single quotation mark (' and U+2018..U+201B) doubled.
std::string powershell_quoted(std::string_view text);

}  // namespace norvanta::composer
