#include "bridge/json_body.hpp"

#include "commands/arg_readers.hpp"
#include "commands/traffic_readers.hpp"
#include "composer/model.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
    EXPECT_EQ(parsed ? to_json_text(*parsed) : parsed.error().text, c.expected);
    // A command without arguments has its body checked alike, nothing built.
    auto checked = check_json_body(c.text);
    EXPECT_EQ(checked.has_value(), parsed.has_value());
    if (!checked && !parsed) {
      EXPECT_EQ(checked.error().text, parsed.error().text);
    }
  }
}

// Arguments read against their shapes. What the reading gives: "ok" (and then the very values the
// plain reading gives), the refusal of the first element a reader refuses (an argument fault), or
// "syntax: " and the parser's text.
template <class Decode>
std::string shaped_outcome(const std::string& text, const JsonShape& shape, Decode decode, std::string* kept = nullptr) {
  const auto shaped = parse_json_body(text, &shape);
  if (!shaped) return (shaped.error().kind == JsonBodyFault::Kind::Syntax ? "syntax: " : "") + shaped.error().text;
  if (kept != nullptr) *kept = to_json_text(*shaped);
  const auto read = decode(*shaped);
  if (!read) return read.error();
  const auto plain = parse_json_body(text);
  EXPECT_TRUE(plain);
  const auto plain_read = decode(*plain);
  EXPECT_TRUE(plain_read && *plain_read == *read) << "the plain reading gives other values";
  return "ok";
}

template <class... Ts>
struct ArgsCase {
  std::array<std::string_view, sizeof...(Ts)> keys;

  JsonShape shape() const { return commands::args::struct_shape<Ts...>(keys); }

  std::string outcome(const std::string& text, std::string* kept = nullptr) const {
    return shaped_outcome(text, shape(), [&](const Json& value) {
      return commands::args::decode_fields<Ts...>(value, "Args", keys);
    }, kept);
  }
};

struct OutcomeCase {
  std::string text;
  std::string outcome;
  std::string kept = "";  // the value read, where it shows what was dropped
};

template <class Case>
void check_outcomes(const Case& args, std::span<const OutcomeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::string kept;
    EXPECT_EQ(args.outcome(c.text, &kept), c.outcome);
    if (!c.kept.empty()) {
      EXPECT_EQ(kept, c.kept);
    }
  }
}

std::string numbers(std::size_t count, std::string_view last = "") {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += std::to_string(i % 256) + ",";
  if (last.empty()) text.pop_back();
  return text + std::string(last) + "]";
}

constexpr std::string_view kExpectedString = "invalid type: sequence, expected a string";

TEST(JsonBody, ArgumentsAreReadAgainstTheirShapes) {
  const ArgsCase<std::string, std::optional<std::string>, std::optional<std::string>> import{
      {"harJson", "targetSessionId", "sessionName"}};
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const OutcomeCase import_cases[] = {
      {R"({"harJson":"{}","sessionName":null})", "ok", R"({"harJson":"{}","sessionName":null})"},
      // Members of other keys are checked and dropped.
      {R"({"harJson":"x","other":[1,2,{"a":[3]}]})", "ok", R"({"harJson":"x"})"},
      {R"({"harJson":"x","other":)" + deep.substr(1, 254) + "}", "ok"},
      {R"({"harJson":"x","other":)" + deep + "}", "syntax: recursion limit exceeded at line 1 column 151"},
      {R"({"harJson":"x","other":[1,}})", "syntax: expected value at line 1 column 27"},
      // A container where a text belongs ends the reading there, whatever follows.
      {R"({"harJson":)" + numbers(10'000) + "}", std::string(kExpectedString)},
      {R"({"harJson":{"log":[1,2,{"x":[3]}]}})", "invalid type: map, expected a string"},
      {R"({"harJson":[1,2,})", std::string(kExpectedString)},
      {R"({"harJson":)" + deep + "}", std::string(kExpectedString)},
      {R"({"sessionName":[1,2],"harJson":"x"})", std::string(kExpectedString)},
      {R"(["x",null,[7,8]])", std::string(kExpectedString)},
      // A scalar is left to the record's reader, which takes the members in key order and the
      // last of a repeated key.
      {R"({"harJson":5})", "invalid type: integer `5`, expected a string"},
      {R"({"targetSessionId":5,"harJson":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"harJson":5,"harJson":"x"})", "ok"},
      {R"({"sessionName":"s"})", "missing field `harJson`"},
      {"5", "invalid type: integer `5`, expected struct Args"},
      // The array form: fields by position, and a length past them refused with the whole length.
      {R"(["x",null,"s"])", "ok"},
      {R"(["x"])", "invalid length 1, expected struct Args with 3 elements"},
      {R"(["x",null,null,)" + numbers(1000) + "]", "invalid length 4, expected fewer elements in array",},
      {R"(["x",null,null,4)", "syntax: EOF while parsing a list at line 1 column 16"},
  };
  check_outcomes(import, import_cases);

  const ArgsCase<std::vector<std::string>, bool> ids{{"ids", "sanitize"}};
  const OutcomeCase ids_cases[] = {
      {R"({"ids":["a","b"],"sanitize":true})", "ok"},
      // A sequence refuses its first element that does not fit, scalar or not.
      {R"({"ids":["a",5,"b",[1,2]],"sanitize":true})", "invalid type: integer `5`, expected a string"},
      {R"({"ids":["a",["x"],"b"],"sanitize":true})", std::string(kExpectedString)},
      {R"({"ids":["a",5,)", "invalid type: integer `5`, expected a string"},
      {R"({"ids":{"a":1},"sanitize":true})", "invalid type: map, expected a sequence"},
      // Two faults: the container's, met first, ends the reading (key order would name `ids`).
      {R"({"sanitize":{"b":false},"ids":"a"})", "invalid type: map, expected a boolean"},
  };
  check_outcomes(ids, ids_cases);

  const ArgsCase<std::uint16_t, std::optional<double>> limits{{"port", "limit"}};
  const OutcomeCase limit_cases[] = {
      {R"({"port":8080,"limit":2.5})", "ok"},
      {R"({"port":8080,"limit":null})", "ok"},
      {R"({"port":[8080],"limit":[1]})", "invalid type: sequence, expected u16"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
  };
  check_outcomes(limits, limit_cases);

  // Records inside arguments: their fields read against their shapes, other members dropped.
  const ArgsCase<std::string, std::vector<storage::Tag>> tags{{"id", "tags"}};
  const OutcomeCase tag_cases[] = {
      {R"({"id":"e","tags":[{"name":"a","junk":[1,2,3]},["b","red"]]})", "ok", R"({"id":"e","tags":[{"name":"a"},["b","red"]]})"},
      {R"({"id":"e","tags":[{"name":"a","color":[1,2]}]})", std::string(kExpectedString)},
      {R"({"id":"e","tags":[{"name":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"e","tags":[7]})", "invalid type: integer `7`, expected struct Tag"},
      {R"({"id":"e","tags":[["a",null,)" + numbers(100) + "]]}", "invalid length 3, expected fewer elements in array"},
      {R"({"id":"e","tags":[{"color":"red"}]})", "missing field `name`"},
  };
  check_outcomes(tags, tag_cases);
}

// A bytes argument's array of numbers 0..255 becomes one binary value; the first element that is no
// byte is refused.
TEST(JsonBody, BytesArgumentsReadTheirArrayAsOneBinaryValue) {
  const ArgsCase<std::string, std::vector<std::uint8_t>> upload{{"name", "rawBytes"}};
  const OutcomeCase cases[] = {
      {R"({"name":"a","rawBytes":[0,1,255]})", "ok"},
      {"{\"rawBytes\" : [ 10 ,\n 9\t] ,\"name\":\"a\"}", "ok"},
      {R"({"name":"a","rawBytes":[7],"rawBytes":[8]})", "ok"},
      {R"({"name":"a","rawBytes":[]})", "ok"},
      {R"({"name":"a","rawBytes":)" + numbers(100'000, "256") + "}", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","rawBytes":[3,-1,4]})", "invalid value: integer `-1`, expected u8"},
      {R"({"name":"a","rawBytes":[1.0]})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"name":"a","rawBytes":[1e2]})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"name":"a","rawBytes":[01]})", "syntax: invalid number at line 1 column 26"},
      {R"({"name":"a","rawBytes":[1,"2",[3]]})", R"(invalid type: string "2", expected u8)"},
      {R"({"name":"a","rawBytes":[1,[2,3]]})", "invalid type: sequence, expected u8"},
      {R"({"name":"a","rawBytes":[1,]})", "syntax: trailing comma at line 1 column 27"},
      {R"({"name":"a","rawBytes":[1,2)", "syntax: EOF while parsing a list at line 1 column 27"},
      {R"({"name":"a","rawBytes":[256, 1 2]})", "invalid value: integer `256`, expected u8"},
      {R"({"name":"a","rawBytes":"AAE="})", R"(invalid type: string "AAE=", expected a sequence)"},
  };
  check_outcomes(upload, cases);
  const auto shape = upload.shape();
  const auto read = parse_json_body(R"({"name":"a","rawBytes":[0,1,255]})", &shape);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->at("rawBytes").is_binary());
  EXPECT_EQ(std::vector<std::uint8_t>(read->at("rawBytes").get_binary()), (std::vector<std::uint8_t>{0, 1, 255}));
}

// The composer's request read against its own shape: its rows, its body in each mode and form, its
// enumerations, with the composer reader's own texts.
TEST(JsonBody, AComposerRequestIsReadAgainstItsShape) {
  const JsonShape args = JsonShape::record_of({{"request", composer::composer_request_shape()}}, [](std::size_t) {
    return std::string("too long");
  });
  const auto decode = [](const Json& value) { return composer::deserialize_composer_request(value.at("request")); };
  const std::string head = R"({"request":{"id":"6f1c1a52-3d0e-4b8e-9a51-2f0c8c6e2a10","method":"POST","url":"http://a.test/",)"
                           R"("query_params":[],"cookies":[],"auth":{"mode":"NONE"},"proxy_mode":"DIRECT",)"
                           R"("follow_redirects":true,"timeout_ms":1000,)";
  const auto request = [&](std::string_view members) { return head + std::string(members) + "}}"; };
  const std::string fine = R"("headers":[{"name":"a","value":"b","enabled":true}],)";
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {request(fine + R"("body":{"mode":"JSON","text":"{}"})"), "ok"},
      {request(fine + R"("body":["BINARY","AAE=","application/x"])"), "ok"},
      {request(fine + R"("body":{"content_type":"a/b","base64":"AAE=","mode":"BINARY"})"), "ok"},
      {request(fine + R"("body":{"mode":"NONE","text":[1,2]})"), "ok"},
      {request(fine + R"("body":{"mode":"MULTIPART","fields":[["f","v",true,"a.txt","AAE="]]})"), "ok"},
      {request(fine + R"("body":{"mode":"FORM_URL_ENCODED","fields":[{"name":"f","value":"v","enabled":false,"x":[1]}]})"), "ok"},
      {request(fine + R"("body":{"mode":"NONE"},"proxy_mode":{"NORVANTA_PROXY":null})"), "ok"},
      // The body's tag: looked at first, wherever it stands.
      {request(fine + R"("body":)" + numbers(10'000) + "}"), "invalid type: integer `0`, expected variant identifier"},
      {request(fine + R"("body":{"mode":"JSON","text":)" + numbers(10'000) + "}"), std::string(kExpectedString)},
      {request(fine + R"("body":{"text":[1,2],"mode":"RAW_TEXT"})"), std::string(kExpectedString)},
      {request(fine + R"("body":{"text":"x"})"), "missing field `mode`"},
      {request(fine + R"("body":{"mode":"SOAP","text":[1]})"),
       "unknown variant `SOAP`, expected one of `NONE`, `JSON`, `FORM_URL_ENCODED`, `MULTIPART`, `RAW_TEXT`, `XML`, `BINARY`"},
      {request(fine + R"("body":{"mode":[1,2]})"), "invalid type: sequence, expected variant identifier"},
      {request(fine + R"("body":["BINARY","AAE=","application/x",1])"),
       "invalid length 3, expected struct variant ComposerBody::Binary with 2 elements"},
      {request(fine + R"("body":["NONE",)" + numbers(100) + "]"),
       "invalid length 2, expected struct variant ComposerBody::None with 0 elements"},
      {request(fine + R"("body":5)"), "invalid type: integer `5`, expected internally tagged enum ComposerBody"},
      // Rows and records inside.
      {request(R"("headers":[{"name":"a","value":[1]}],"body":{"mode":"NONE"})"), std::string(kExpectedString)},
      {request(R"("headers":[["a","b",true,4]],"body":{"mode":"NONE"})"),
       "invalid length 4, expected struct EditableKeyValue with 3 elements"},
      {request(R"("headers":[7],"body":{"mode":"NONE"})"), "invalid type: integer `7`, expected struct EditableKeyValue"},
      {request(R"("headers":"x","body":{"mode":"NONE"})"), R"(invalid type: string "x", expected a sequence)"},
      // Enumerations: a name, or an object of one key whose value is null.
      {request(fine + R"("body":{"mode":"NONE"},"proxy_mode":[1,2])"), "invalid type: sequence, expected string or map"},
      {request(fine + R"("body":{"mode":"NONE"},"proxy_mode":{"DIRECT":[1,2]})"),
       "invalid type: sequence, expected unit variant"},
      {request(fine + R"("body":{"mode":"NONE"},"proxy_mode":{"DIRECT":null,"X":null,"Y":[1]})"),
       "invalid value: map, expected map with a single key"},
      {request(fine + R"("body":{"mode":"NONE"},"proxy_mode":"FAST")"),
       "unknown variant `FAST`, expected one of `DIRECT`, `NORVANTA_PROXY`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(head.size(), 100));
    EXPECT_EQ(shaped_outcome(c.text, args, decode), c.outcome);
  }
}

// A body still arriving shows a refusal as soon as its first bytes hold one that nothing after
// them can change; a token cut at the end, or a fault of syntax, waits for the whole body.
TEST(JsonBody, APrefixShowsARefusalOnlyOnceNothingAfterItCanChangeIt) {
  const ArgsCase<std::string, std::vector<std::string>, std::vector<std::uint8_t>> args{{"name", "ids", "rawBytes"}};
  const struct {
    std::string prefix;
    std::optional<std::string> refusal;
  } cases[] = {
      {R"({"name":[0,0,0)", std::string(kExpectedString)},
      {R"({"ids":["a",true,)", "invalid type: boolean `true`, expected a string"},
      {R"({"rawBytes":[1,2,256,)", "invalid value: integer `256`, expected u8"},
      {R"({"rawBytes":[1,2,25)", std::nullopt},
      {R"({"rawBytes":[1,2,-1)", std::nullopt},
      {R"({"ids":["a",tru)", std::nullopt},
      {R"({"name":"abc)", std::nullopt},
      {R"({"name":5,)", std::nullopt},
      {R"({"ids":["a" "b")", std::nullopt},
      {R"({"ids":[1 2)", "invalid type: integer `1`, expected a string"},
      {R"({"other":[[1,2],)", std::nullopt},
      {R"({"name":"a","ids":[]})", std::nullopt},
  };
  const JsonShape shape = args.shape();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(refusal_in_prefix(c.prefix, shape), c.refusal);
  }
}

}  // namespace
}  // namespace norvanta::bridge
