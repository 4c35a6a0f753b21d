#include "platform/proxy_marker.hpp"

#include "core/json_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>

namespace norvanta::platform {
namespace {

TEST(ProxyMarker, ReadsTheThreeKeysAndRefusesAnythingLess) {
  const struct {
    const char* text;
    std::optional<std::uint16_t> port;  // none: refused
  } cases[] = {
      {R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"})", 8080},
      {"{\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n  \"enabled_at\": \"2025-03-01T08:30:00.250Z\"\n}  \n", 8080},
      {R"({"enabled_at":"2025-03-01T10:30:00.250+02:00","extra":[1],"port":8080,"host":"127.0.0.1"})", 8080},
      {R"({"host":"127.0.0.1","port":8080})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"} x)", std::nullopt},
      {R"({"host":"127.0.0.1","port":65535,"enabled_at":"2025-03-01T08:30:00.250Z"})", 65535},
      {R"({"host":"127.0.0.1","port":65536,"enabled_at":"2025-03-01T08:30:00.250Z"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":70000,"enabled_at":"2025-03-01T08:30:00.250Z"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080.0,"enabled_at":"2025-03-01T08:30:00.250Z"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":"8080","enabled_at":"2025-03-01T08:30:00.250Z"})", std::nullopt},
      {R"({"host":1,"port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"})", std::nullopt},
      {R"({"host":"127.0.0.1","port":8080,"enabled_at":"yesterday"})", std::nullopt},
      {R"([{"host":"127.0.0.1"}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto marker = parse_proxy_marker(c.text);
    EXPECT_EQ(marker.has_value(), c.port.has_value()) << c.text;
    if (marker && c.port) {
      const ProxyMarker expected{"127.0.0.1", *c.port, *parse_time("2025-03-01T08:30:00.250Z"), std::nullopt};
      EXPECT_EQ(*marker, expected) << c.text;
    }
  }
}

TEST(ProxyMarker, ReadingAMissingOrBrokenFileGivesNone) {
  norvanta::testing::TempDir dir;
  EXPECT_FALSE(read_proxy_marker(dir.path()).has_value());
  std::ofstream(dir.path() / kProxyMarkerFileName) << R"({"host":"localhost","port":9000})";
  EXPECT_FALSE(read_proxy_marker(dir.path()).has_value());
  std::ofstream(dir.path() / kProxyMarkerFileName) << R"({"host":"localhost","port":9000,"enabled_at":"2025-03-01T08:30:00Z"})";
  const auto marker = read_proxy_marker(dir.path());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(to_json_text(proxy_marker_json<OrderedJson>(*marker)),
            R"({"host":"localhost","port":9000,"enabled_at":"2025-03-01T08:30:00Z"})");
}

}  // namespace
}  // namespace norvanta::platform
