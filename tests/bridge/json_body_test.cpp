#include "bridge/json_body.hpp"

#include "commands/arg_readers.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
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

// Arguments read against their shapes: every outcome of reading the argument record (its values,
// or the reader's refusal text, or the parse refusal) is the one the plain reading gives, while
// what the reader refuses is never built: a container where a scalar belongs is kept empty, and a
// sequence keeps only its first element that does not fit.
template <class... Ts>
struct ArgsCase {
  std::array<std::string_view, sizeof...(Ts)> keys;

  std::vector<JsonMemberShape> shapes() const {
    std::vector<JsonMemberShape> out;
    std::size_t i = 0;
    ((out.push_back({std::string(keys[i++]), commands::args::ShapeOf<Ts>::get()})), ...);
    return out;
  }

  // Reads `text` both ways; gives the shaped reading's compact text for a look at what it kept.
  std::string check(const std::string& text) const {
    SCOPED_TRACE(text.substr(0, 80));
    const auto plain = parse_json_body(text);
    const auto shapes_list = shapes();
    const auto shaped = parse_json_body(text, shapes_list);
    EXPECT_EQ(plain.has_value(), shaped.has_value());
    if (!plain || !shaped) {
      EXPECT_EQ(plain ? "" : plain.error(), shaped ? "" : shaped.error());
      return shaped ? "" : shaped.error();
    }
    const auto plain_args = commands::args::decode_fields<Ts...>(*plain, "Args", keys);
    const auto shaped_args = commands::args::decode_fields<Ts...>(*shaped, "Args", keys);
    EXPECT_EQ(plain_args.has_value(), shaped_args.has_value());
    if (plain_args && shaped_args) {
      EXPECT_TRUE(*plain_args == *shaped_args);
    } else if (!plain_args && !shaped_args) {
      EXPECT_EQ(plain_args.error(), shaped_args.error());
    }
    return to_json_text(*shaped);
  }
};

std::string numbers(std::size_t count, std::string_view last = "") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += std::to_string(i % 256) + ",";
  if (last.empty()) text.pop_back();
  return text + std::string(last) + "]";
}

TEST(JsonBody, ArgumentsAreReadAgainstTheirShapes) {
  const ArgsCase<std::string, std::optional<std::string>, std::optional<std::string>> import{
      {"harJson", "targetSessionId", "sessionName"}};
  const struct {
    std::string text;
    std::string kept;  // the shaped reading's text, where it shows what was left unbuilt
  } import_cases[] = {
      {R"({"harJson":"{}","sessionName":null})", R"({"harJson":"{}","sessionName":null})"},
      {R"({"harJson":)" + numbers(10'000) + "}", R"({"harJson":[]})"},
      {R"({"harJson":{"log":[1,2,{"x":[3]}]}})", R"({"harJson":{}})"},
      {R"({"harJson":5})", R"({"harJson":5})"},
      {R"({"sessionName":[1,2],"harJson":"x"})", R"({"harJson":"x","sessionName":[]})"},
      {R"({"targetSessionId":{"a":1},"harJson":[1]})", R"({"harJson":[],"targetSessionId":{}})"},
      {R"(["x",null,[7,8]])", R"(["x",null,[]])"},
      {R"([[1,2],null])", R"([[],null])"},
      {R"({"harJson":[1,2,})", ""},
      {R"({"harJson":[1,2] x})", ""},
      {R"({"harJson":)" + std::string(128, '[') + std::string(128, ']') + "}", ""},
      {R"({"harJson":[[1,"a\qb"]]})", ""},
      {R"({"harJson":[{"a":1,}]})", ""},
  };
  for (const auto& c : import_cases) {
    const std::string kept = import.check(c.text);
    if (!c.kept.empty()) {
      EXPECT_EQ(kept, c.kept);
    }
  }

  const ArgsCase<std::vector<std::string>, bool> ids{{"ids", "sanitize"}};
  EXPECT_EQ(ids.check(R"({"ids":["a","b"],"sanitize":true})"), R"({"ids":["a","b"],"sanitize":true})");
  EXPECT_EQ(ids.check(R"({"ids":["a",5,"b",[1,2]],"sanitize":true})"), R"({"ids":[5],"sanitize":true})");
  EXPECT_EQ(ids.check(R"({"ids":[["x"],"b"],"sanitize":[true]})"), R"({"ids":[[]],"sanitize":[]})");
  EXPECT_EQ(ids.check(R"({"ids":"a","sanitize":{"b":false}})"), R"({"ids":"a","sanitize":{}})");

  const ArgsCase<std::uint16_t, std::optional<double>> numbers_args{{"port", "limit"}};
  EXPECT_EQ(numbers_args.check(R"({"port":8080,"limit":2.5})"), R"({"limit":2.5,"port":8080})");
  EXPECT_EQ(numbers_args.check(R"({"port":[8080],"limit":[1]})"), R"({"limit":[],"port":[]})");
  EXPECT_EQ(numbers_args.check(R"({"port":70000,"limit":null})"), R"({"limit":null,"port":70000})");
}

// A bytes argument's array of numbers 0..255 becomes one binary value; any other form reads, or
// is refused, as the plain reading does, keeping at most the first element that is no byte.
TEST(JsonBody, BytesArgumentsReadTheirArrayAsOneBinaryValue) {
  const ArgsCase<std::string, std::vector<std::uint8_t>> upload{{"name", "rawBytes"}};
  const struct {
    std::string text;
    std::string kept;
  } cases[] = {
      {R"({"name":"a","rawBytes":[0,1,255]})", ""},
      {"{\"rawBytes\" : [ 10 ,\n 9\t] ,\"name\":\"a\"}", ""},
      {R"({"name":"a","rawBytes":[7],"rawBytes":[8]})", ""},
      {R"({"name":"a","rawBytes":[]})", ""},
      {R"({"name":"a","rawBytes":)" + numbers(100'000, "256") + "}", R"({"name":"a","rawBytes":[256]})"},
      {R"({"name":"a","rawBytes":[1000]})", R"({"name":"a","rawBytes":[1000]})"},
      {R"({"name":"a","rawBytes":[3,-1,4]})", R"({"name":"a","rawBytes":[-1]})"},
      {R"({"name":"a","rawBytes":[1.0]})", ""},
      {R"({"name":"a","rawBytes":[1e2]})", ""},
      {R"({"name":"a","rawBytes":[01]})", ""},
      {R"({"name":"a","rawBytes":[1,"2",[3]]})", R"({"name":"a","rawBytes":["2"]})"},
      {R"({"name":"a","rawBytes":[1,[2,3]]})", R"({"name":"a","rawBytes":[[]]})"},
      {R"({"name":"a","rawBytes":[1,]})", ""},
      {R"({"name":"a","rawBytes":[1 2]})", ""},
      {R"({"name":"a","rawBytes":[1,2)", ""},
      {R"({"name":"a","rawBytes":[256, 1 2]})", ""},
      {R"({"name":"a","rawBytes":"AAE="})", ""},
      {R"({"name":"a","other":[1,2]})", R"({"name":"a","other":[1,2]})"},
      {R"({"name":"a","nested":{"rawBytes":[1,2]}})", R"({"name":"a","nested":{"rawBytes":[1,2]}})"},
  };
  for (const auto& c : cases) {
    const std::string kept = upload.check(c.text);
    if (!c.kept.empty()) {
      EXPECT_EQ(kept, c.kept);
    }
  }
  const auto shapes = upload.shapes();
  const auto read = parse_json_body(R"({"name":"a","rawBytes":[0,1,255]})", shapes);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->at("rawBytes").is_binary());
  EXPECT_EQ(std::vector<std::uint8_t>(read->at("rawBytes").get_binary()), (std::vector<std::uint8_t>{0, 1, 255}));
}

}  // namespace
}  // namespace norvanta::bridge
