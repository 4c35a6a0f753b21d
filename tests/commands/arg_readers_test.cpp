#include "commands/arg_readers.hpp"

#include "commands/traffic_readers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace norvanta::commands::args {

namespace {

// The decoded values as a JSON array, so that a successful decode reads as one line.
Json as_json(const std::string& v) { return v; }
Json as_json(bool v) { return v; }
Json as_json(std::uint8_t v) { return v; }
Json as_json(std::uint16_t v) { return v; }
Json as_json(std::uint32_t v) { return v; }
Json as_json(std::uint64_t v) { return v; }
Json as_json(USize v) { return v.value; }
Json as_json(double v) { return v; }
Json as_json(const storage::Tag& tag) { return Json::array({tag.name, tag.color ? Json(*tag.color) : Json(nullptr)}); }
template <class T>
Json as_json(const std::optional<T>& v) { return v ? as_json(*v) : Json(nullptr); }
template <class T>
Json as_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(as_json(item));
  return out;
}

template <class... Ts>
std::function<std::string(const Json&)> args_record(std::array<std::string_view, sizeof...(Ts)> keys,
                                                    std::size_t positional_count = sizeof...(Ts)) {
  return [keys, positional_count](const Json& value) -> std::string {
    auto decoded = decode_fields<Ts...>(value, "Args", keys, positional_count);
    if (!decoded) return decoded.error();
    Json out = Json::array();
    std::apply([&](const auto&... field) { (out.push_back(as_json(field)), ...); }, *decoded);
    return "ok " + out.dump();
  };
}

struct Case {
  const char* record;
  const char* body;
  const char* expected;
};

TEST(ArgumentRecords, DecodeOrRefuseWithTheExactTexts) {
  const std::map<std::string, std::function<std::string(const Json&)>> records = {
      {"delete_session", args_record<std::string>({"id"})},
      {"list_findings", args_record<std::optional<std::string>, std::uint32_t>({"sessionId", "limit"})},
      {"generate_dev_test_data", args_record<std::string, std::uint32_t>({"sessionId", "count"})},
      {"start_proxy", args_record<std::uint16_t, std::string, bool>({"port", "sessionId", "enableHttpsInspection"})},
      {"set_https_exclusions", args_record<std::vector<std::string>>({"patterns"})},
      {"list_slow_requests", args_record<std::optional<double>, std::uint32_t>({"thresholdMs", "limit"})},
      {"set_composer_history_limit", args_record<USize>({"limit"})},
      {"set_u64", args_record<std::uint64_t>({"limit"})},
      {"add_grpc_descriptor", args_record<std::vector<std::uint8_t>>({"rawBytes"})},
      {"set_traffic_tags", args_record<std::string, std::vector<storage::Tag>>({"id", "tags"})},
      {"save_composer_request",
       args_record<std::string, std::optional<std::string>, std::vector<std::string>, bool>(
           {"name", "description", "tags", "flag"})},
      // A record whose positional form had two elements before its third field was added.
      {"grown", args_record<std::optional<std::string>, std::uint32_t, std::optional<std::string>>(
                    {"sessionId", "limit", "trafficEventId"}, 2)},
  };
  const Case cases[] = {
      // Object form.
      {"delete_session", R"({"id":"abc","other":[1,2]})", R"(ok ["abc"])"},
      {"delete_session", R"({})", "missing field `id`"},
      {"delete_session", R"({"Id":"abc"})", "missing field `id`"},
      {"delete_session", R"({"id":null})", "invalid type: null, expected a string"},
      {"delete_session", R"({"id":[1]})", "invalid type: sequence, expected a string"},
      {"delete_session", R"({"id":{}})", "invalid type: map, expected a string"},
      {"delete_session", R"({"id":true})", "invalid type: boolean `true`, expected a string"},
      {"delete_session", R"({"id":"a","id":"b"})", R"(ok ["b"])"},
      // Array form.
      {"delete_session", R"(["abc"])", R"(ok ["abc"])"},
      {"delete_session", R"([])", "invalid length 0, expected struct Args with 1 element"},
      {"delete_session", R"(["a","b"])", "invalid length 2, expected fewer elements in array"},
      {"delete_session", R"([5])", "invalid type: integer `5`, expected a string"},
      // Neither.
      {"delete_session", "null", "invalid type: null, expected struct Args"},
      {"delete_session", R"("abc")", R"(invalid type: string "abc", expected struct Args)"},
      {"delete_session", "5", "invalid type: integer `5`, expected struct Args"},
      {"delete_session", "-2", "invalid type: integer `-2`, expected struct Args"},
      {"delete_session", "2.5", "invalid type: floating point `2.5`, expected struct Args"},
      {"delete_session", "false", "invalid type: boolean `false`, expected struct Args"},
      // Optional fields.
      {"list_findings", R"({"limit":10})", R"(ok [null,10])"},
      {"list_findings", R"({"sessionId":null,"limit":10})", R"(ok [null,10])"},
      {"list_findings", R"([null,10])", R"(ok [null,10])"},
      {"list_findings", R"([null])", "invalid length 1, expected struct Args with 2 elements"},
      {"list_findings", R"({"sessionId":"s"})", "missing field `limit`"},
      // Unsigned integers.
      {"list_findings", R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"list_findings", R"({"limit":4294967295})", R"(ok [null,4294967295])"},
      {"list_findings", R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"list_findings", R"({"limit":10.0})", "invalid type: floating point `10.0`, expected u32"},
      {"list_findings", R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {"list_findings", R"({"limit":"10"})", R"(invalid type: string "10", expected u32)"},
      // Present members are checked in ascending key order before missing ones.
      {"list_findings", R"({"sessionId":5,"limit":"x"})", R"(invalid type: string "x", expected u32)"},
      {"generate_dev_test_data", R"({"sessionId":5,"count":"x"})", R"(invalid type: string "x", expected u32)"},
      {"generate_dev_test_data", R"([5,"x"])", "invalid type: integer `5`, expected a string"},
      {"generate_dev_test_data", R"({"SessionId":"s","count":1})", "missing field `sessionId`"},
      {"generate_dev_test_data", R"({"sessionId":"s","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"start_proxy", R"({"port":65535,"sessionId":"s","enableHttpsInspection":false})", R"(ok [65535,"s",false])"},
      {"start_proxy", R"({"port":65536,"sessionId":"s","enableHttpsInspection":false})",
       "invalid value: integer `65536`, expected u16"},
      {"start_proxy", R"({"port":8.0,"sessionId":"s","enableHttpsInspection":false})",
       "invalid type: floating point `8.0`, expected u16"},
      {"start_proxy", R"({"port":true,"sessionId":"s","enableHttpsInspection":false})",
       "invalid type: boolean `true`, expected u16"},
      {"start_proxy", R"({"port":1,"sessionId":"s","enableHttpsInspection":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"start_proxy", R"([1,"s"])", "invalid length 2, expected struct Args with 3 elements"},
      {"set_u64", R"({"limit":18446744073709551615})", R"(ok [18446744073709551615])"},
      {"set_u64", R"({"limit":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"set_u64", R"({"limit":-5})", "invalid value: integer `-5`, expected u64"},
      {"set_composer_history_limit", R"({"limit":0})", R"(ok [0])"},
      {"set_composer_history_limit", R"({"limit":-1})", "invalid value: integer `-1`, expected usize"},
      // Reals.
      {"list_slow_requests", R"({"thresholdMs":250,"limit":1})", R"(ok [250.0,1])"},
      {"list_slow_requests", R"({"thresholdMs":100.5,"limit":1})", R"(ok [100.5,1])"},
      {"list_slow_requests", R"({"thresholdMs":"x","limit":1})", R"(invalid type: string "x", expected f64)"},
      // Lists.
      {"set_https_exclusions", R"({"patterns":[]})", R"(ok [[]])"},
      {"set_https_exclusions", R"({"patterns":7})", "invalid type: integer `7`, expected a sequence"},
      {"set_https_exclusions", R"({"patterns":["a",2,"c"]})", "invalid type: integer `2`, expected a string"},
      {"add_grpc_descriptor", R"({"rawBytes":[0,255]})", R"(ok [[0,255]])"},
      {"add_grpc_descriptor", R"({"rawBytes":[256]})", "invalid value: integer `256`, expected u8"},
      {"add_grpc_descriptor", R"({"rawBytes":"AAE="})", R"(invalid type: string "AAE=", expected a sequence)"},
      // Records inside arguments keep their own name in the texts.
      {"set_traffic_tags", R"({"id":"e","tags":[{"name":"a"},["b","red"]]})", R"(ok ["e",[["a",null],["b","red"]]])"},
      {"set_traffic_tags", R"({"id":"e","tags":[{"color":"red"}]})", "missing field `name`"},
      {"set_traffic_tags", R"({"id":"e","tags":[["b"]]})", "invalid length 1, expected struct Tag with 2 elements"},
      {"set_traffic_tags", R"({"id":"e","tags":[7]})", "invalid type: integer `7`, expected struct Tag"},
      {"save_composer_request", R"(["n",null,[],true,1])", "invalid length 5, expected fewer elements in array"},
      {"save_composer_request", R"(["n",null,[]])", "invalid length 3, expected struct Args with 4 elements"},
      // A grown record takes its earlier positional form; the text names the full count.
      {"grown", R"([null,5])", R"(ok [null,5,null])"},
      {"grown", R"(["s",5,"e"])", R"(ok ["s",5,"e"])"},
      {"grown", R"([null,5,null])", R"(ok [null,5,null])"},
      {"grown", R"([null])", "invalid length 1, expected struct Args with 3 elements"},
      {"grown", R"([])", "invalid length 0, expected struct Args with 3 elements"},
      {"grown", R"([null,5,null,1])", "invalid length 4, expected fewer elements in array"},
      {"grown", R"([null,5,7])", "invalid type: integer `7`, expected a string"},
      {"grown", R"({"limit":5})", R"(ok [null,5,null])"},
      // Reals are described in plain decimal notation.
      {"list_findings", R"({"limit":1.5e-7})", "invalid type: floating point `0.00000015`, expected u32"},
      {"list_findings", R"({"limit":-2.5})", "invalid type: floating point `-2.5`, expected u32"},
      // Strings are described with escapes.
      {"list_findings", R"({"limit":"a\"b\\c\nd"})", R"(invalid type: string "a\"b\\c\nd", expected u32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.body);
    EXPECT_EQ(records.at(c.record)(Json::parse(c.body)), c.expected);
  }
}

}  // namespace
}  // namespace norvanta::commands::args

namespace norvanta::commands::args {
namespace {

// Values built in memory hold small positive integers as signed numbers: the same bounds apply.
TEST(UnsignedReaders, BoundSignedIntegersBuiltInMemory) {
  EXPECT_EQ(Reader<std::uint16_t>::read(Json(std::int64_t{70000})).error(), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(Reader<std::uint32_t>::read(Json(std::int64_t{4294967296})).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(Reader<std::uint16_t>::read(Json(std::int64_t{65535})).value(), 65535);
}

}  // namespace
}  // namespace norvanta::commands::args
