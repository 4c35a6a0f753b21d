#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta {
namespace {

TEST(HexDigitValue, ReadsBothCasesAndRefusesEverythingElse) {
  const struct {
    int c;
    int value;
  } cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {' ', -1}, {-1, -1}, {static_cast<char>(0xB0), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  const struct {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%4a%4A", "JJ"},
      {"%zz%4", "%zz%4"},  // incomplete or not hex: kept as written
      {"%", "%"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace norvanta
