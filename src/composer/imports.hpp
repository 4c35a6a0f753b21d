#pragma once
// New composer requests from elsewhere: a pasted curl command, pasted raw HTTP request text, and a
// recorded traffic event. Nothing is stored or sent; each result has a fresh id.

#include "composer/model.hpp"
#include "storage/traffic_model.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::composer {

// A curl command line as a POSIX shell (or, when its lines end with a backtick, PowerShell) would
// split it. The error is one text for the user ("-H requires a value", "Could not find a URL in
// the pasted command.", ...).
std::expected<ComposerRequest, std::string> parse_curl_command(std::string_view text);

// Words by POSIX shell quoting: '…', "…" with its four escapes, $'…' with C escapes, backslash
// escapes, "#" comments at a word's start. The only error is "missing closing quote".
std::expected<std::vector<std::string>, std::string> split_shell_words(std::string_view text);
// Words by PowerShell quoting: '…' with '' (or a doubled curly quote) for a quote, "…" with
// backtick escapes, and a backtick before a line feed continuing the line.
std::expected<std::vector<std::string>, std::string> split_powershell_words(std::string_view text);

// Request line, header lines, blank line, body; the URL is https://{Host}{path}, or the target
// itself when it is in absolute form ("GET http://h/a HTTP/1.1"), which needs no Host line.
std::expected<ComposerRequest, std::string> parse_raw_http_request(std::string_view text);

// The recorded request as a new, unsaved request (all rows enabled). A body whose bytes were not
// captured (past the capture limit, say) is not there to send: `body_not_captured` says why, and
// the Content-Length, Transfer-Encoding and Expect headers are left out, which would otherwise
// keep the server waiting for it.
ComposerRequest composer_request_from_recorded(const storage::Request& recorded);

}  // namespace norvanta::composer
