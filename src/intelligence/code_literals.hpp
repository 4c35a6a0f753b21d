#pragma once
// Captured text written as a literal of generated code or documents, so that nothing captured
// can end a string, a quote, a code span or a fence. Ill-formed UTF-8 becomes U+FFFD first.

#include <string>
#include <string_view>

namespace norvanta::intelligence {

// A JavaScript string literal in `quote` (' or "): a backslash before the quote and backslash;
// \t \r \n; \0 (\x00 before a digit); \u{hex} for other controls, characters that are not
// printable (format, separators, surrogates, unassigned) and combining marks.
std::string js_string_literal(std::string_view text, char quote);

// A Python string literal in double quotes with Python's escapes: \t \r \n \x00, \xHH, \uHHHH,
// \UHHHHHHHH for the same characters.
std::string python_string_literal(std::string_view text);

// A JSON string literal (\" \\ \b \f \n \r \t, \u00xx for other controls below U+0020).
std::string json_string_literal(std::string_view text);

// Markdown text: a backslash before \ ` * _ ~ [ ] < > & |; line breaks become spaces.
std::string markdown_text(std::string_view text);
// A code span whose backtick run is longer than any run inside (padded with a space when the
// content starts or ends with a backtick); in a table cell "|" is written "\|".
std::string markdown_code_span(std::string_view text, bool in_table_cell);
// The longest run of backticks in the text.
std::size_t longest_backtick_run(std::string_view text);

}  // namespace norvanta::intelligence
