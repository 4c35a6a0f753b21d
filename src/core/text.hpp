#pragma once
// Unicode text helpers for what users type: White_Space tests, trimming and splitting, full case
// mapping, and ASCII-only case-insensitive comparison; joining texts with a separator, a count
// with its noun, and a number with its digits grouped.
//
// "White space" is the Unicode White_Space property (tab, line feed, no-break space, ideographic
// space, ...). Case mapping is ICU's full mapping with the root locale, so a character may map to
// several ("ß" upper-cases to "SS", "İ" lower-cases to "i̇") and a final sigma lower-cases to "ς".
// Input is UTF-8; an ill-formed byte is never white space, and case mapping turns each ill-formed
// sequence into U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta {

bool is_unicode_white_space(char32_t code_point);

// The text without White_Space at either end (a view into `text`).
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of White_Space; never an empty piece.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower- and upper-casing (root locale).
std::string to_unicode_lower(std::string_view text);
std::string to_unicode_upper(std::string_view text);

// Equal when equal after mapping A-Z to a-z; every other byte must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The parts in order with `separator` between each two ("" for none).
std::string join_text(const std::vector<std::string>& parts, std::string_view separator);

// The count and its noun, singular for one ("1 request", "0 requests", "2 requests").
std::string count_text(std::uint64_t count, std::string_view singular, std::string_view plural);
// The noun alone for that many, singular for one: for a text that gives the things themselves
// instead of their count ("Query parameter present …: a").
std::string_view noun_for_count(std::uint64_t count, std::string_view singular, std::string_view plural);

// The number with a comma between groups of three digits ("3920" as "3,920").
std::string digit_grouped(std::uint64_t number);

}  // namespace norvanta
