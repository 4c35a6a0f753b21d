#include "bridge/json_body.hpp"

#include "commands/arg_readers.hpp"
#include "commands/command_table.hpp"
#include "commands/platform_readers.hpp"
#include "commands/traffic_readers.hpp"
#include "composer/model.hpp"
#include "rules/rule_set_file.hpp"
#include "rules/rule_test.hpp"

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

// The same outcome, which the plain reading must give too: the same values, or the reader's text
// for the same refusal.
template <class Decode>
std::string plain_outcome(const std::string& text, const JsonShape& shape, Decode decode, std::string* kept = nullptr) {
  const std::string outcome = shaped_outcome(text, shape, decode, kept);
  // A list past its limit is refused by the body's reading alone: the readers take any length.
  if (outcome.starts_with("The list `")) return outcome;
  if (const auto plain = parse_json_body(text)) {
    const auto read = decode(*plain);
    EXPECT_EQ(read ? "ok" : read.error(), outcome) << "the plain reading gives another outcome";
  }
  return outcome;
}

template <class... Ts>
struct ArgsCase {
  std::array<std::string_view, sizeof...(Ts)> keys;
  bool deferred = false;  // the arguments' refusals are deferred to their reader

  JsonShape shape() const {
    JsonShape shape = commands::args::struct_shape<Ts...>(keys);
    shape.defer_refusals = deferred;
    return shape;
  }

  std::string outcome(const std::string& text, std::string* kept = nullptr) const {
    const auto decode = [&](const Json& value) { return commands::args::decode_fields<Ts...>(value, "Args", keys); };
    return deferred ? plain_outcome(text, shape(), decode, kept) : shaped_outcome(text, shape(), decode, kept);
  }
};

// Arguments of the given shapes read by `decode`, which is also the plain reading's judge.
template <class Decode>
struct RecordArgs {
  JsonShape shape;
  Decode decode;

  std::string outcome(const std::string& text, std::string* kept = nullptr) const {
    return plain_outcome(text, shape, decode, kept);
  }
};

template <class Decode>
RecordArgs<Decode> record_args(std::vector<JsonMemberShape> fields, Decode decode) {
  JsonShape shape = JsonShape::record_of(std::move(fields), [](std::size_t) { return std::string("too long"); });
  return {std::move(shape), std::move(decode)};
}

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

// A JSON array of `count` copies of `entry`.
std::string entries(std::size_t count, std::string_view entry) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) (text += entry) += ',';
  if (count > 0) text.pop_back();
  return text + "]";
}

// The refusal of the list `key` past its limit of entries.
std::string too_many(std::string_view key) {
  return "The list `" + std::string(key) + "` has more than 10,000 entries; the limit is 10,000.";
}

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
      // Identifiers chosen by the user are no list of entries: as many as the body holds.
      {R"({"ids":)" + entries(10'001, R"("a")") + R"(,"sanitize":true})", "ok"},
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
  const ArgsCase<std::string, commands::args::EntryList<storage::Tag>> tags{{"id", "tags"}};
  const OutcomeCase tag_cases[] = {
      // A list inside a record holds at most 10,000 entries; the first past them ends the reading.
      {R"({"id":"e","tags":)" + entries(10'000, R"(["t",null])") + "}", "ok"},
      {R"({"id":"e","tags":)" + entries(10'001, R"(["t",null])") + "}", too_many("tags")},
      {R"({"id":"e","tags":[{"name":"a","junk":[1,2,3]},["b","red"]]})", "ok", R"({"id":"e","tags":[{"name":"a"},["b","red"]]})"},
      {R"({"id":"e","tags":[{"name":"a","color":[1,2]}]})", std::string(kExpectedString)},
      {R"({"id":"e","tags":[{"name":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"e","tags":[7]})", "invalid type: integer `7`, expected struct Tag"},
      {R"({"id":"e","tags":[["a",null,)" + numbers(100) + "]]}", "invalid length 3, expected fewer elements in array"},
      {R"({"id":"e","tags":[{"color":"red"}]})", "missing field `name`"},
  };
  check_outcomes(tags, tag_cases);

  const ArgsCase<std::string, commands::args::EntryList<std::string>> saved_tags{{"name", "tags"}};
  const OutcomeCase saved_tag_cases[] = {
      {R"({"name":"n","tags":)" + entries(10'000, R"("")") + "}", "ok"},
      {R"({"name":"n","tags":)" + entries(10'001, R"("")") + "}", too_many("tags")},
      {R"({"name":"n","tags":)" + entries(1'000'000, R"("")") + "}", too_many("tags")},
  };
  check_outcomes(saved_tags, saved_tag_cases);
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
  const std::string row = R"({"name":"a","value":"b","enabled":true})";
  const std::string fine = R"("headers":[)" + row + "],";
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
      // Rows and records inside; each list of them holds at most 10,000.
      {request(R"("headers":)" + entries(10'000, row) + R"(,"body":{"mode":"NONE"})"), "ok"},
      {request(R"("headers":)" + entries(10'001, row) + R"(,"body":{"mode":"NONE"})"), too_many("headers")},
      {request(R"("headers":[],"body":{"mode":"NONE"},"query_params":)" + entries(10'001, row)),
       too_many("query_params")},
      {request(R"("headers":[],"body":{"mode":"NONE"},"cookies":)" + entries(10'001, row)), too_many("cookies")},
      {request(fine + R"("body":{"mode":"FORM_URL_ENCODED","fields":)" + entries(10'001, row) + "}"),
       too_many("fields")},
      {request(fine + R"("body":{"mode":"MULTIPART","fields":)" + entries(10'001, R"(["f","v",true,null,null])") + "}"),
       too_many("fields")},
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

  // A saved request's tags and an environment's variables, lists of the records around it.
  const auto record = [](std::string key, JsonShape shape) {
    return JsonShape::record_of({{std::move(key), std::move(shape)}},
                                [](std::size_t) { return std::string("too long"); });
  };
  const JsonShape saved = record("saved", composer::saved_request_shape());
  const JsonShape environment = record("environment", composer::environment_shape());
  const auto decode_saved = [](const Json& value) { return composer::deserialize_saved_request(value.at("saved")); };
  const auto decode_environment = [](const Json& value) {
    return composer::deserialize_environment(value.at("environment"));
  };
  const std::string whole_request = request(fine + R"("body":{"mode":"NONE"})");
  const std::string request_object = whole_request.substr(11, whole_request.size() - 12);  // inside {"request":…}
  const auto saved_with_tags = [&](std::size_t count) {
    return R"({"saved":{"id":"6f1c1a52-3d0e-4b8e-9a51-2f0c8c6e2a10","name":"n","created":"2025-03-01T08:30:00Z",)"
           R"("updated":"2025-03-01T08:30:00Z","request":)" +
           request_object + R"(,"tags":)" + entries(count, R"("t")") + "}}";
  };
  const auto environment_with_variables = [](std::size_t count) {
    return R"({"environment":{"id":"6f1c1a52-3d0e-4b8e-9a51-2f0c8c6e2a10","name":"e","variables":)" +
           entries(count, R"({"name":"v","value":"1","secret":false})") + "}}";
  };
  EXPECT_EQ(shaped_outcome(saved_with_tags(10'000), saved, decode_saved), "ok");
  EXPECT_EQ(shaped_outcome(saved_with_tags(10'001), saved, decode_saved), too_many("tags"));
  EXPECT_EQ(shaped_outcome(environment_with_variables(10'000), environment, decode_environment), "ok");
  EXPECT_EQ(shaped_outcome(environment_with_variables(10'001), environment, decode_environment), too_many("variables"));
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
  // A list past its limit, whatever follows.
  const ArgsCase<commands::args::EntryList<std::string>> tags{{"tags"}};
  const std::string many = entries(10'001, R"("")");
  EXPECT_EQ(refusal_in_prefix(R"({"tags":)" + many.substr(0, many.size() - 1) + ",", tags.shape()), too_many("tags"));
  EXPECT_EQ(refusal_in_prefix(R"({"tags":)" + many.substr(0, many.size() - 4), tags.shape()), std::nullopt);
}

// Where refusals are deferred to the reader, nothing ends the reading: what the reader refuses is
// kept for it in the smallest form that it refuses in the same words.
TEST(JsonBody, DeferredRefusalsKeepWhatTheReaderRefusesInItsSmallestForm) {
  const ArgsCase<std::string, std::vector<std::string>, std::vector<std::uint8_t>, std::optional<storage::Tag>> args{
      {"name", "ids", "rawBytes", "tag"}, true};
  const OutcomeCase cases[] = {
      {R"({"name":"a","ids":["b"],"rawBytes":[1],"tag":["t",null]})", "ok"},
      {R"({"name":)" + numbers(10'000) + R"(,"ids":[]})", std::string(kExpectedString), R"({"ids":[],"name":[]})"},
      {R"({"name":{"a":[1]},"ids":[]})", "invalid type: map, expected a string", R"({"ids":[],"name":{}})"},
      // A sequence's reader stops at its first refused element: the ones before it keep their
      // places, the rest is only checked.
      {R"({"name":"a","ids":["b",[1,2],"c",)" + numbers(100) + "]}", std::string(kExpectedString),
       R"({"ids":["b",[]],"name":"a"})"},
      {R"({"name":"a","ids":["b",5,"c"]})", "invalid type: integer `5`, expected a string", R"({"ids":["b",5],"name":"a"})"},
      {R"({"name":"a","ids":[],"rawBytes":)" + numbers(1000, "256") + "}", "invalid value: integer `256`, expected u8",
       R"({"ids":[],"name":"a","rawBytes":[256]})"},
      {R"({"name":"a","ids":["b",5,]})", "syntax: trailing comma at line 1 column 26"},
      // An array longer than its record keeps a place for each element past the fields.
      {R"({"name":"a","ids":[],"tag":["t",null,[1],{"a":2}]})", "invalid length 4, expected fewer elements in array",
       R"({"ids":[],"name":"a","tag":["t",null,null,null]})"},
  };
  check_outcomes(args, cases);
}

// The browser's name: a text, or an object of one key whose value is null; an object of more keys
// is refused with their number, each key counted once.
TEST(JsonBody, TheBrowserEnumerationCountsTheKeysOfItsObjectForm) {
  const ArgsCase<platform::Browser, std::string> open{{"browser", "url"}};
  const OutcomeCase cases[] = {
      {R"({"browser":"EDGE","url":"http://a.test/"})", "ok"},
      {R"({"browser":{"CHROME":null},"url":"http://a.test/"})", "ok"},
      {R"({"browser":{"CHROME":null,"CHROME":null},"url":"u"})", "ok"},
      {R"({"browser":{"CHROME":null,"EDGE":[1],"X":{"a":1},"EDGE":2},"url":"u"})",
       "invalid length 3, expected a map with a single key"},
      {R"({"browser":{"CHROME":)" + numbers(1000) + R"(},"url":"u"})", "invalid type: sequence, expected unit variant"},
      {R"({"browser":)" + numbers(1000) + R"(,"url":"u"})", "invalid type: sequence, expected string or map"},
      {R"({"browser":{"FIREFOX":null},"url":"u"})", R"(unknown variant "FIREFOX", expected `CHROME` or `EDGE`)"},
  };
  check_outcomes(open, cases);

  JsonShape deferred = commands::args::ShapeOf<platform::Browser>::get();
  deferred.defer_refusals = true;
  const auto kept = parse_json_body(R"({"CHROME":null,"EDGE":[1],"X":{"a":1}})", &deferred);
  ASSERT_TRUE(kept);
  EXPECT_EQ(to_json_text(*kept), R"({"CHROME":null,"EDGE":null,"X":null})");
  EXPECT_EQ(commands::args::Reader<platform::Browser>::read(*kept).error(),
            "invalid length 3, expected a map with a single key");
}

// A rule: its members, its condition group, conditions and actions with their tagged forms, in
// object and array forms, with the rule reader's own texts.
std::string rule_text(std::string_view changed_member = "") {
  std::string text = R"({"id":"6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10","name":"r","enabled":true,"priority":0,)"
                     R"("match_scope":"BOTH","created_at":"2025-03-01T08:30:00Z","updated_at":"2025-03-01T08:30:00Z",)";
  if (changed_member.find("\"condition_group\":") == std::string_view::npos) {
    text += R"("condition_group":{"logic":"MATCH_ALL","conditions":[{"field":{"field":"PATH"},"operator":"CONTAINS","value":"/x"}]},)";
  }
  if (changed_member.find("\"actions\":") == std::string_view::npos) text += R"("actions":[{"type":"BLOCK"}],)";
  text += changed_member.empty() ? R"("version":1)" : std::string(changed_member);
  return text + "}";
}

std::string conditions(std::string_view list) {
  return R"("condition_group":{"logic":"MATCH_ANY","conditions":)" + std::string(list) + "}";
}
std::string actions(std::string_view list) { return R"("actions":)" + std::string(list); }

TEST(JsonBody, RuleArgumentsAreReadAgainstTheirShapes) {
  const auto create = record_args({{"rule", rules::rule_shape()}},
                                  [](const Json& value) { return rules::read_rule(value.at("rule")); });
  const auto rule = [](std::string_view member) { return R"({"rule":)" + rule_text(member) + "}"; };
  const std::string big = numbers(10'000);
  const std::string array_form = R"(["6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10","r",null,true,-5,{"BOTH":null},)"
                                 R"(["MATCH_ANY",[[["QUERY_PARAMETER","q"],"EQUALS","1",true]]],)"
                                 R"([["DELAY",5],["MOCK_RESPONSE",[200,[["h","v"]],"",null]]],)"
                                 R"("2025-03-01T08:30:00Z","2025-03-01T08:30:00Z")";
  const OutcomeCase cases[] = {
      {rule(""), "ok"},
      {R"({"rule":)" + array_form + "]}", "ok"},
      // Tags after the other members, index tags, enumerations as objects; members the readers
      // skip are dropped.
      {rule(actions(R"([{"ms":5,"junk":[1,2],"type":"DELAY"},{"type":"BLOCK","x":{"a":[1]}},)"
                    R"({"type":"MODIFY_REQUEST_HEADERS","ops":[{"name":"a","op":1,"value":"b"},[2,"c"]]}])")),
       "ok"},
      {rule(conditions(R"([{"field":{"name":"q","field":"QUERY_PARAMETER"},"operator":{"REGEX":null},"value":"^a"}])")),
       "ok"},
      {R"({"rule":{"name":"r","junk":[1,2,{"a":[3]}],"actions":[{"type":"BLOCK","x":[1]}]}})", "missing field `id`",
       R"({"rule":{"actions":[{"type":"BLOCK"}],"name":"r"}})"},
      // A container where the reader takes none ends the reading there.
      {rule(R"("name":)" + big), std::string(kExpectedString)},
      {rule(R"("description":{"a":[1]})"), "invalid type: map, expected a string"},
      {rule(R"("id":{"a":1})"), "invalid type: map, expected a UUID string"},
      {rule(R"("enabled":[true])"), "invalid type: sequence, expected a boolean"},
      {rule(R"("priority":[1])"), "invalid type: sequence, expected i32"},
      {rule(R"("version":{})"), "invalid type: map, expected i64"},
      {rule(R"("hit_count":)" + big), "invalid type: sequence, expected u64"},
      {rule(R"("last_matched_at":[1])"), "invalid type: sequence, expected an RFC 3339 date and time"},
      {rule(R"("match_scope":)" + big), "invalid type: sequence, expected enum MatchScope"},
      {rule(R"("match_scope":{"BOTH":[1,2]})"), "invalid type: sequence, expected unit variant"},
      {rule(R"("match_scope":{"BOTH":null,"X":null,"Y":[1]})"), "invalid type: map, expected unit variant of enum MatchScope"},
      {R"({"rule":5})", "invalid type: integer `5`, expected struct Rule"},
      {R"({"rule":)" + array_form + "," + big.substr(1) + "}", "invalid length 10010, expected fewer elements in array"},
      // Conditions.
      {rule(R"("condition_group":)" + big), "invalid length 10000, expected fewer elements in array"},
      {rule(conditions(R"([{"field":{"field":"PATH"},"operator":"CONTAINS","value":)" + big + "}]")),
       std::string(kExpectedString)},
      {rule(conditions(R"([{"field":{"field":"PATH"},"operator":"CONTAINS","value":"/x"},7])")),
       "invalid type: integer `7`, expected struct RuleCondition"},
      {rule(conditions(R"({"a":1})")), "invalid type: map, expected a sequence"},
      {rule(conditions(R"([{"field":{"name":[1],"field":"HOST"},"operator":"CONTAINS","value":"a"}])")), "ok"},
      {rule(conditions(R"([{"field":{"name":[1],"field":"REQUEST_HEADER"},"operator":"CONTAINS","value":"a"}])")),
       std::string(kExpectedString)},
      {rule(conditions(R"([{"field":["URL","x"],"operator":"CONTAINS","value":"a"}])")),
       "invalid length 2, expected unit variant URL"},
      {rule(conditions(R"([{"field":["QUERY_PARAMETER","q",[1]],"operator":"CONTAINS","value":"a"}])")),
       "invalid length 2, expected 1 fields of ConditionField"},
      {rule(conditions(R"([{"field":{"field":[1]},"operator":"CONTAINS","value":"a"}])")),
       "invalid type: sequence, expected a variant identifier"},
      {rule(conditions(R"([{"field":{"field":5},"operator":"CONTAINS","value":"a"}])")),
       "invalid type: integer `5`, expected a variant identifier"},
      // Actions.
      {rule(actions(R"({"type":"BLOCK"})")), "invalid type: map, expected a sequence"},
      {rule(actions(R"([{"type":"REDIRECT","to":)" + big + "}]")), std::string(kExpectedString)},
      {rule(actions(R"([{"to":"x","type":[1,2]}])")), "invalid type: sequence, expected a variant identifier"},
      {rule(actions(R"([{"to":"x","junk":[1]}])")), "missing field `type`"},
      {rule(actions("[[]]")), "invalid length 0, expected tagged RuleAction"},
      {rule(actions(R"([["BLOCK",)" + big + "]]")), "invalid length 2, expected unit variant BLOCK"},
      {rule(actions(R"([["DELAY",1,2]])")), "invalid length 2, expected 1 fields of RuleAction"},
      {rule(actions(R"([{"type":"DELAY","ms":-1}])")), "invalid value: integer `-1`, expected u64"},
      {rule(actions(R"([{"type":"DELAY","ms":[1]}])")), "invalid type: sequence, expected u64"},
      {rule(actions(R"([{"type":"MODIFY_REQUEST_HEADERS","ops":[{"op":3,"name":"a"}]}])")),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {rule(actions(R"([{"type":"MODIFY_REQUEST_HEADERS","ops":[{"name":[1],"op":"MOVE"}]}])")),
       R"(unknown variant "MOVE", expected one of `ADD`, `REPLACE`, `DELETE`)"},
      {rule(actions(R"([{"type":"MODIFY_REQUEST_HEADERS","ops":[["DELETE","a","b"]]}])")),
       "invalid length 2, expected 1 fields of HeaderOp"},
      {rule(actions(R"([{"type":"MODIFY_REQUEST_HEADERS","ops":[{"op":"DELETE","name":"a","value":[1]}]}])")), "ok"},
      {rule(actions(R"([{"type":"MOCK_RESPONSE","spec":[200,[],"",null,5]}])")),
       "invalid length 5, expected struct MockResponseSpec with 4 elements"},
      {rule(actions(R"([{"type":"MOCK_RESPONSE","spec":{"status":200,"headers":[{"name":"a","value":{"x":1}}]}}])")),
       "invalid type: map, expected a string"},
      {rule(actions(R"([{"type":"MOCK_RESPONSE","spec":{"status":[200]}}])")), "invalid type: sequence, expected u16"},
      {rule(actions(R"([{"type":"MOCK_RESPONSE","spec":{"status":200,"headers":)" + entries(10'001, R"(["h","v"])") +
                    "}}]")),
       too_many("headers")},
      {rule(actions(R"([{"type":"MODIFY_RESPONSE_BODY","replacement":{"content":"x","content_type":[1]}}])")),
       std::string(kExpectedString)},
      // Scalars are the reader's to judge, in its own order.
      {rule(R"("name":5)"), "invalid type: integer `5`, expected a string"},
      {rule(R"("priority":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
  };
  check_outcomes(create, cases);
}

TEST(JsonBody, ARuleTestSampleIsReadAgainstItsShape) {
  const auto test = record_args({{"rule", rules::rule_shape()}, {"sample", rules::rule_test_sample_shape()}},
                                [](const Json& value) -> std::expected<std::pair<rules::Rule, rules::RuleTestSample>, std::string> {
                                  auto rule = rules::read_rule(value.at("rule"));
                                  if (!rule) return std::unexpected(rule.error());
                                  auto sample = rules::read_rule_test_sample(value.at("sample"));
                                  if (!sample) return std::unexpected(sample.error());
                                  return std::pair{std::move(*rule), std::move(*sample)};
                                });
  const auto sample = [](std::string_view members) {
    return R"({"rule":)" + rule_text() + R"(,"sample":{"method":"GET","url":"http://a.test/x",)" + std::string(members) + "}}";
  };
  const OutcomeCase cases[] = {
      {sample(R"("headers":[["h","v"]],"query_params":[{"name":"q","value":"1"}],"status":200,"response_headers":null)"),
       "ok"},
      {R"({"rule":)" + rule_text() + R"(,"sample":["GET","u",[],[],null,null,[{"name":"h","value":"v"}],"b"]})", "ok"},
      {sample(R"("headers":[],"query_params":[],"junk":[1,2])"), "ok"},
      {R"({"rule":)" + rule_text() + R"(,"sample":["GET","u",[],[],null,null,null,null,)" + numbers(100) + "]}",
       "invalid length 9, expected struct RuleTestSample with 8 elements"},
      {sample(R"("headers":[{"name":"h","value":)" + numbers(10'000) + "}],\"query_params\":[]"), std::string(kExpectedString)},
      {sample(R"("headers":{},"query_params":[])"), "invalid type: map, expected a sequence"},
      {sample(R"("headers":)" + entries(10'000, R"(["h","v"])") + R"(,"query_params":[])"), "ok"},
      {sample(R"("headers":)" + entries(10'001, R"(["h","v"])") + R"(,"query_params":[])"), too_many("headers")},
      {sample(R"("headers":[],"query_params":)" + entries(10'001, R"(["q","1"])")), too_many("query_params")},
      {sample(R"("headers":[],"query_params":[],"response_headers":)" + entries(10'001, R"(["h","v"])")),
       too_many("response_headers")},
      {sample(R"("headers":[],"query_params":[],"status":[200])"), "invalid type: sequence, expected u16"},
      {sample(R"("headers":[],"query_params":[],"status":70000)"), "invalid value: integer `70000`, expected u16"},
      {sample(R"("headers":[],"query_params":[],"response_body":{"a":1})"), "invalid type: map, expected a string"},
      {sample(R"("headers":[])"), "missing field `query_params`"},
  };
  check_outcomes(test, cases);
}

// An imported rules file's faults are the import's to answer, placed in the file ("rule 2 ("x"): …"),
// so nothing in it is refused while it is read: what the reader refuses is kept for it in its
// smallest form, and its answer is the same.
TEST(JsonBody, AnImportedRulesFileKeepsItsFaultsForTheImport) {
  JsonShape file = rules::rule_set_export_shape();
  file.defer_refusals = true;
  const auto importing =
      record_args({{"export", file}}, [](const Json& value) { return rules::read_rule_set_file(value.at("export")); });
  const auto rules_list = [](std::string_view list) { return R"({"export":{"version":1,"rules":)" + std::string(list) + "}}"; };
  const OutcomeCase cases[] = {
      {rules_list("[" + rule_text() + "," + rule_text(actions(R"([["DELAY",5]])")) + "]"), "ok"},
      {rules_list(R"([{"name":[1,2,3],"junk":[4]}])"), "rule 1: invalid type: sequence, expected a string",
       R"({"export":{"rules":[{"name":[]}],"version":1}})"},
      {rules_list("[" + rule_text() + R"(,{"name":"x","id":)" + numbers(10'000) + "}]"),
       R"(rule 2 ("x"): invalid type: sequence, expected a UUID string)"},
      {rules_list(R"([5,{"a":1},[1],)" + numbers(100) + "]"), "rule 1: invalid type: integer `5`, expected struct Rule",
       R"({"export":{"rules":[5],"version":1}})"},
      {rules_list(R"([{"name":"r","actions":[{"to":[1,2],"type":"NOPE","x":1},{"type":[]}]}])"),
       R"(rule 1 ("r"): unknown variant "NOPE", expected one of `BLOCK`, `REDIRECT`, `MOCK_RESPONSE`, )"
       "`MODIFY_REQUEST_HEADERS`, `MODIFY_RESPONSE_HEADERS`, `MODIFY_REQUEST_BODY`, `MODIFY_RESPONSE_BODY`, `DELAY`, "
       "`THROTTLE`",
       R"({"export":{"rules":[{"actions":[{"type":"NOPE"},{"type":[]}],"name":"r"}],"version":1}})"},
      {rules_list(R"([{"name":"r","actions":[["DELAY",[1],{"a":2}]]}])"), R"(rule 1 ("r"): invalid length 2, expected 1 fields of RuleAction)",
       R"({"export":{"rules":[{"actions":[["DELAY",[],null]],"name":"r"}],"version":1}})"},
      {rules_list(R"([["6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10","r",null,true,0,"BOTH",{},[],"t","t",0,null,1,[7],8]])"),
       "rule 1: invalid length 15, expected fewer elements in array"},
      {R"({"export":{"version":[1],"rules":[]}})", "invalid type: sequence, expected i64",
       R"({"export":{"rules":[],"version":[]}})"},
      {R"({"export":{"version":1,"rules":[1,}})", "syntax: expected value at line 1 column 35"},
  };
  check_outcomes(importing, cases);
  // Nothing in it ends the reading early either.
  EXPECT_EQ(refusal_in_prefix(R"({"export":{"version":1,"rules":[{"name":[1,2,)", importing.shape), std::nullopt);
}

// Every command's arguments have shapes all the way down: none is built whole before its reader
// looks at it.
TEST(JsonBody, EveryCommandArgumentHasAShape) {
  std::vector<std::string> whole;
  const auto visit = [&](auto& self, const JsonShape& shape, const std::string& path) -> void {
    if (shape.kind == JsonShape::Kind::Any) whole.push_back(path);
    if (shape.element) self(self, *shape.element, path + "[]");
    if (shape.fields)
      for (const auto& field : *shape.fields) self(self, field.shape, path + "." + field.key);
    if (shape.variants)
      for (const auto& [name, variant] : *shape.variants) self(self, variant, path + "<" + name + ">");
  };
  const auto& table = commands::command_table();
  for (const auto& name : table.names()) visit(visit, table.find(name)->args_shape, name);
  EXPECT_EQ(whole, std::vector<std::string>{});
}

}  // namespace
}  // namespace norvanta::bridge
