#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace norvanta::commands {
namespace {

TEST(SystemProxyCommands, SafetyStatusIsTheMarkerOrNull) {
  norvanta::testing::TempDir dir;
  boost::asio::io_context io;
  auto state = new_app_state(dir.path(), io.get_executor());
  ASSERT_TRUE(state) << state.error();
  const auto safety_status = [&] {
    auto invocation = command_table().find("get_proxy_safety_status")->bind_keys(state->get(), Json::object());
    return to_json_text(*invocation->run());
  };
  EXPECT_EQ(safety_status(), "null");
  std::ofstream(dir.path() / "system_proxy_marker.json")
      << "{\n  \"host\": \"127.0.0.1\",\n  \"port\": 8080,\n  \"enabled_at\": \"2025-03-01T08:30:00.250Z\"\n}";
  EXPECT_EQ(safety_status(), R"({"host":"127.0.0.1","port":8080,"enabled_at":"2025-03-01T08:30:00.250Z"})");
}

}  // namespace
}  // namespace norvanta::commands
