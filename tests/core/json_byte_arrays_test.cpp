#include "core/json_byte_arrays.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvanta {
namespace {

// What a page call reads to: the arrays of numbers 0..255 among the arguments' members are binary,
// everything else is the plain reading (a binary value is shown here as {"binary": [...]}).
Json shown(Json value) {
  if (value.is_binary()) {
    Json numbers = Json::array();
    for (std::uint8_t byte : value.get_binary()) numbers.push_back(std::uint64_t{byte});
    return Json{{"binary", numbers}};
  }
  if (value.is_object() || value.is_array())
    for (auto& element : value) element = shown(std::move(element));
  return value;
}

TEST(JsonByteArrays, ArgumentArraysOfBytesAreReadAsOneBinaryValue) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"command":"c","args":{"rawBytes":[0,1,255],"name":"n"}})",
       R"({"args":{"name":"n","rawBytes":{"binary":[0,1,255]}},"command":"c"})"},
      {R"({"args":{"a":[1],"b":[2,3]}})", R"({"args":{"a":{"binary":[1]},"b":{"binary":[2,3]}}})"},
      {R"({"args":{"a":[]}})", R"({"args":{"a":[]}})"},
      {R"({"args":{"a":[1,256,2]}})", R"({"args":{"a":[1,256,2]}})"},
      {R"({"args":{"a":[1,-1]}})", R"({"args":{"a":[1,-1]}})"},
      {R"({"args":{"a":[1,2.0]}})", R"({"args":{"a":[1,2.0]}})"},
      {R"({"args":{"a":[1,[2],{"b":3},4]}})", R"({"args":{"a":[1,[2],{"b":3},4]}})"},
      {R"({"args":{"a":{"b":[1,2]}}})", R"({"args":{"a":{"b":[1,2]}}})"},
      {R"({"args":[[1,2]]})", R"({"args":[[1,2]]})"},
      {R"({"other":{"a":[1,2]},"args":{"a":[3]}})", R"({"args":{"a":{"binary":[3]}},"other":{"a":[1,2]}})"},
      {R"({"args":{"a":[1,2]})", "<discarded>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json read = parse_json_with_byte_arrays(c.text, "args");
    EXPECT_EQ(read.is_discarded() ? std::string("<discarded>") : to_json_text(shown(read)), c.expected);
  }
}

TEST(JsonByteArrays, OnlyTheArgumentsDeclaredAsBytesStayBinary) {
  Json args = parse_json_with_byte_arrays(R"({"args":{"rawBytes":[1,2],"ports":[80,81],"name":"n"}})", "args")["args"];
  const std::vector<std::string> keep = {"rawBytes"};
  unread_byte_arrays(args, keep);
  EXPECT_TRUE(args["rawBytes"].is_binary());
  EXPECT_EQ(args["ports"], Json::parse("[80,81]"));
  EXPECT_EQ(args["name"], "n");
}

}  // namespace
}  // namespace norvanta
