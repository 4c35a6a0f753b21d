#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace norvanta {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                       // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", r + "A"},
      {"\xC0\xAF", r + r},                   // overlong encodings are two invalid bytes
      {"\xED\xA0\x80", r + r + r},           // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.output);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
  }
}

}  // namespace
}  // namespace norvanta

namespace norvanta {
namespace {

TEST(PercentEncodeInvalidUtf8, KeepsValidTextAndNamesEveryBadByte) {
  const struct {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},           // valid UTF-8 stays as it is
      {"/caf\xe9", "/caf%E9"},                     // a lone Latin-1 byte
      {"\xe2\x82", "%E2%82"},                      // a truncated sequence, both bytes
      {"a\xff\xfe" "b", "a%FF%FEb"},               // two invalid bytes in a row
      {"%41", "%41"},                              // an existing escape is left alone
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_invalid_utf8(c.bytes), c.text) << c.text;
}

// A long text cut into pieces never splits a sequence, so each piece is written as it stands.
TEST(Utf8Boundary, StepsBackToTheStartOfASequence) {
  const std::string text = "a\xC3\xA9" "b\xF0\x9F\x98\x80";  // a é b 😀
  const struct {
    std::size_t at;
    std::size_t cut;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 8}, {20, 20}};
  for (const auto& c : cases) EXPECT_EQ(utf8_boundary_before(text, c.at), c.cut) << c.at;
  // Bytes that are no UTF-8 are cut where asked.
  EXPECT_EQ(utf8_boundary_before("\x80\x80\x80\x80\x80", 4), 4u);
}

}  // namespace
}  // namespace norvanta
