#pragma once
// Code snippets of a prepared request: curl for POSIX shells, curl.exe for PowerShell, a fetch
// call and the raw HTTP/1.1 text. Every printed value is a literal of its language: nothing in a
// URL, method, header or body can end a quote or start a new command.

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
