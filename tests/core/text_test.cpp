#include "core/text.hpp"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

TEST(UnicodeWhiteSpace, FollowsTheWhiteSpaceProperty) {
  const struct {
    char32_t code_point;
    bool white;
  } cases[] = {
      {U' ', true},       {U'\t', true},      {U'\n', true},      {U'\r', true},      {0x0B, true},
      {0x0C, true},       {0x85, true},       {0xA0, true},       {0x1680, true},     {0x2000, true},
      {0x200A, true},     {0x2028, true},     {0x2029, true},     {0x202F, true},     {0x205F, true},
      {0x3000, true},     {U'a', false},      {0x00, false},      {0x1F, false},      {0x200B, false},
      {0xFEFF, false},    {0x180E, false},    {0x110000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_unicode_white_space(c.code_point), c.white) << std::hex << static_cast<unsigned>(c.code_point);
}

TEST(TrimWhiteSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"abc", "abc"},
      {" \t1.5kb\n", "1.5kb"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},            // no-break space, ideographic space
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // zero-width space is not
      {" \xFF ", "\xFF"},                                  // an ill-formed byte is not white space
      {"a\xE3\x80\x80", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(SplitWhiteSpace, RunsSeparateAndNoPieceIsEmpty) {
  using Pieces = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    Pieces pieces;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"foo  bar", {"foo", "bar"}},
      {" status:404\ttimeout\n", {"status:404", "timeout"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", {"a", "b", "c", "d"}},
      {"host:api:8080", {"host:api:8080"}},
      {"\xC3\xA9t\xC3\xA9 x", {"\xC3\xA9t\xC3\xA9", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_white_space(c.text), c.pieces) << c.text;
}

TEST(CaseMapping, FullUnicodeMappingWithRootLocale) {
  const struct {
    std::string_view text;
    std::string_view lower;
    std::string_view upper;
  } cases[] = {
      {"", "", ""},
      {"GeT", "get", "GET"},
      {"Web_Socket", "web_socket", "WEB_SOCKET"},
      {"stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},           // ß upper-cases to SS
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                       // İ lower-cases to i + combining dot
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                      // the ﬁ ligature
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},  // final sigma
      {"I", "i", "I"},                                             // no Turkish rule in the root locale
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", "A\xEF\xBF\xBD" "B"},    // ill-formed byte becomes U+FFFD
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},  // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_unicode_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_unicode_upper(c.text), c.upper) << c.text;
  }
}

TEST(CaseMapping, GrowingTextLongerThanAnyFirstGuess) {
  const std::string many_eszett = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\x9F";
    return s;
  }();
  EXPECT_EQ(to_unicode_upper(many_eszett), std::string(200, 'S'));
}

TEST(EqualsIgnoreAsciiCase, OnlyAsciiLettersFold) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"true", "TRUE", true},      {"true", "True", true},   {"asc", "AsC", true},  {"", "", true},
      {"true", "true ", false},    {"true", "yes", false},   {"[", "{", false},     {"@", "`", false},
      {"\xC3\xA9", "\xC3\x89", false},                       // é and É differ: not ASCII
      {"stra\xC3\x9F" "e", "STRASSE", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equals_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(CountsInText, SingularForOneAndGroupedDigits) {
  EXPECT_EQ(count_text(0, "request", "requests"), "0 requests");
  EXPECT_EQ(count_text(1, "request", "requests"), "1 request");
  EXPECT_EQ(count_text(2, "entry", "entries"), "2 entries");
  EXPECT_EQ(noun_for_count(1, "Query parameter", "Query parameters"), "Query parameter");
  EXPECT_EQ(noun_for_count(0, "Query parameter", "Query parameters"), "Query parameters");
  const std::pair<std::uint64_t, const char*> grouped[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {3920, "3,920"}, {100000, "100,000"}, {1234567, "1,234,567"},
      {18446744073709551615ULL, "18,446,744,073,709,551,615"},
  };
  for (const auto& [number, text] : grouped) EXPECT_EQ(digit_grouped(number), text);
}

}  // namespace
}  // namespace norvanta
