// Base64 as HAR content carries it.

#include "har/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::har {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(base64_encode(bytes(plain)), encoded) << plain;
  const std::string long_text = base64_encode(bytes(std::string(60, 'a')));
  EXPECT_EQ(long_text.size(), 80u);
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

TEST(Base64, DecodesByTheContentRules) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // none: refused
  };
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},             // closing "=" not required
      {"Zm9v\r\nYg==\n", "foob"},     // line breaks are dropped
      {"Zm8=Zg==", "fof"},            // decoding goes on after a padded group
      {"Zg=x", "f"},                  // the rest of a padded group is not looked at
      {"//4A", std::string("\xff\xfe\x00", 3)},
      {"Zm9 v", std::nullopt},        // a space
      {"Zm9\tv", std::nullopt},       // a tab
      {"Zm-v", std::nullopt},         // URL-safe alphabet
      {"Zm_v", std::nullopt},
      {"Zm9vY", std::nullopt},        // one character left in the last group
      {"=m9v", std::nullopt},         // "=" as first or second character
      {"Z=9v", std::nullopt},
      {"Zm9*", std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(decoded) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded) << c.text;
  }
}

TEST(Base64, DecodesWhatItEncodes) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << length;
  }
}

}  // namespace
}  // namespace norvanta::har
