#include "command_fixture.hpp"

#include <fstream>

namespace norvanta::commands {
namespace {

class SystemProxyCommandsTest : public testing::CommandFixture {};

TEST_F(SystemProxyCommandsTest, SafetyStatusIsTheMarkerOrNull) {
  EXPECT_EQ(ok("get_proxy_safety_status"), nullptr);
  std::ofstream(dir_.path() / "system_proxy_marker.json")
      << "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n  \"enabled_at\": \"2025-03-01T08:30:00.250Z\"\n}";
  EXPECT_EQ(ok("get_proxy_safety_status"),
            Json({{"host", "127.0.0.1"}, {"port", 8080}, {"enabled_at", "2025-03-01T08:30:00.250Z"}}));
}

}  // namespace
}  // namespace norvanta::commands
