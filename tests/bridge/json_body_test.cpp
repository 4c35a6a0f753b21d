#include "bridge/json_body.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta::bridge {
namespace {

TEST(JsonBody, ReadsTheFirstValueOrNamesTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string expected;  // the value's compact text, or the refusal
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,-2,1.5,"x\u00e9\ud83d\ude00"]})", R"({"a":[true,null,-2,1.5,"xé😀"],"b":1})"},
      {R"({"id":"a","id":"b"})", R"({"id":"b"})"},
      {"{} trailing text", "{}"},
      {"  7 ", "7"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-0", "-0.0"},
      {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
      {"[{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 133"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  }", "expected value at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = parse_json_body(c.text);
    EXPECT_EQ(parsed ? to_json_text(*parsed) : parsed.error(), c.expected);
  }
}

// A byte member's array of numbers 0..255 becomes one binary value; every other form of it (and
// every other member) reads, or is refused, exactly as without the naming.
TEST(JsonBody, ByteMembersReadTheirArrayAsOneBinaryValue) {
  const std::string bytes[] = {"rawBytes"};
  struct Case {
    std::string text;
    std::vector<std::uint8_t> binary;  // the member's bytes when it is read as binary
  };
  const Case cases[] = {
      {R"({"name":"a","rawBytes":[0,1,255]})", {0, 1, 255}},
      {"{\"rawBytes\" : [ 10 ,\n 9\t] }", {10, 9}},
      {R"({"rawBytes":[7],"rawBytes":[8]})", {8}},
      {R"({"rawBytes":[]})", {}},
      {R"({"rawBytes":[256]})", {}},
      {R"({"rawBytes":[1000]})", {}},
      {R"({"rawBytes":[-1]})", {}},
      {R"({"rawBytes":[1.0]})", {}},
      {R"({"rawBytes":[1e2]})", {}},
      {R"({"rawBytes":[01]})", {}},
      {R"({"rawBytes":[1,"2"]})", {}},
      {R"({"rawBytes":[1,]})", {}},
      {R"({"rawBytes":[1 2]})", {}},
      {R"({"rawBytes":[1,2)", {}},
      {R"({"rawBytes":"AAE="})", {}},
      {R"({"other":[1,2]})", {}},
      {R"({"nested":{"rawBytes":[1,2]}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto plain = parse_json_body(c.text);
    const auto targeted = parse_json_body(c.text, bytes);
    ASSERT_EQ(plain.has_value(), targeted.has_value());
    if (!plain) {
      EXPECT_EQ(targeted.error(), plain.error());
      continue;
    }
    if (c.binary.empty()) {
      EXPECT_EQ(*targeted, *plain);
      continue;
    }
    const Json& member = targeted->at("rawBytes");
    ASSERT_TRUE(member.is_binary());
    EXPECT_EQ(std::vector<std::uint8_t>(member.get_binary()), c.binary);
    Json as_array = Json::array();
    for (std::uint8_t byte : c.binary) as_array.push_back(std::uint64_t{byte});
    EXPECT_EQ(plain->at("rawBytes"), as_array);
  }
}

}  // namespace
}  // namespace norvanta::bridge
