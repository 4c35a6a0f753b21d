#include "core/json_text.hpp"

#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvanta {
namespace {

TEST(RealToJsonText, ShortestFormKeepsFractionOrExponent) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},   {-1.0, "-1.0"},        {0.0, "0.0"},           {0.25, "0.25"},
      {0.1, "0.1"},     {1000.0, "1000.0"},    {123.456, "123.456"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},   {1e300, "1e300"},      {1.5e-7, "1.5e-7"},     {0.0001, "0.0001"},
      {1e-5, "0.00001"}, {1e-6, "1e-6"},   {0.30000000000000004, "0.30000000000000004"}, {-2.5e20, "-2.5e20"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_to_json_text(c.value), c.text) << c.text;
}

TEST(ShortestRealText, PlainDecimalNeverSwitchesToAnExponent) {
  const struct {
    double value;
    const char* when_long;
    const char* never;
  } cases[] = {
      {10.0, "10.0", "10.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.00015, "0.00015", "0.00015"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e16, "1e16", "10000000000000000.0"},
      {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000.0"},
      {-1.25e-10, "-1.25e-10", "-0.000000000125"},
      {-0.0, "-0.0", "-0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_real_text(c.value, RealExponent::WhenLong), c.when_long);
    EXPECT_EQ(shortest_real_text(c.value, RealExponent::Never), c.never);
  }
}

TEST(RealToJsonText, NonFiniteIsNull) {
  EXPECT_EQ(real_to_json_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(real_to_json_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(real_to_json_text(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonRoads, DeclarationOrderAndSortedKeysCarryTheSameValues) {
  OrderedJson record;
  record["zeta"] = 1;
  record["alpha"] = OrderedJson::array({1.0, "x\n\"y\"", nullptr});
  record["Beta"] = {{"b", true}, {"a", false}};
  record["\xC3\xA9"] = -3;
  EXPECT_EQ(to_json_text(record), R"({"zeta":1,"alpha":[1.0,"x\n\"y\"",null],"Beta":{"b":true,"a":false},"é":-3})");
  EXPECT_EQ(to_json_text(to_sorted_json(record)),
            R"({"Beta":{"a":false,"b":true},"alpha":[1.0,"x\n\"y\"",null],"zeta":1,"é":-3})");
}

TEST(JsonText, ControlCharactersAreEscapedAndUnicodeKept) {
  Json value = std::string("\x01\x1f/\t\xE2\x82\xAC");
  EXPECT_EQ(to_json_text(value), R"("\u0001\u001f/\t€")");
}

// The text on the wire is UTF-8 whatever bytes a string holds: each maximal invalid subpart
// becomes one U+FFFD, on every road that writes a string (a value, a key, the streaming writer).
TEST(JsonText, InvalidUtf8BecomesTheReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string written;  // between the quotation marks
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"/data/\xFF" "dir", "/data/" + r + "dir"},
      {"\xE2\x82", r},
      {"\xE2\x82\"", r + "\\\""},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\n\xC3", r + "\\n" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_json_text(Json(c.input)), "\"" + c.written + "\"");
    EXPECT_EQ(to_json_text(Json::object({{c.input, 1}})), "{\"" + c.written + "\":1}");
    std::string streamed;
    JsonWriter(streamed, KeyOrder::Sorted).string(c.input);
    EXPECT_EQ(streamed, "\"" + c.written + "\"");
  }
}

}  // namespace
}  // namespace norvanta
