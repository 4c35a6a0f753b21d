// The composer commands on the desktop channel's road: arguments read by key, results written in
// field order.

#include "commands/command_fixture.hpp"
#include "composer/model.hpp"
#include "composer_harness.hpp"

#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

class DesktopRoad : public commands::testing::CommandFixture {};

TEST_F(DesktopRoad, ResultsKeepFieldOrderAndArgumentsAreNamed) {
  testing::LocalOrigin origin([](const std::string&) { return testing::LocalOrigin::response("200 OK", "", "hi"); });
  ComposerRequest request = new_composer_request();
  request.url = origin.url();
  const std::string sent = desktop_text("send_composer_request", {{"request", composer_request_json<Json>(request)}});
  ASSERT_EQ(sent.rfind("{\"execution_id\":\"", 0), 0u) << sent;
  EXPECT_NE(sent.find("\"response\":{\"status_code\":200,\"status_text\":\"OK\",\"headers\":"), std::string::npos) << sent;
  EXPECT_EQ(sent.substr(sent.size() - 14), ",\"error\":null}");

  const std::string listed = desktop_text("list_composer_history");
  EXPECT_EQ(listed.rfind("[{\"id\":", 0), 0u) << listed;

  const std::string refused = desktop_text("send_composer_request", {{"request", 1}});
  EXPECT_EQ(refused.rfind("refused: invalid args `request` for command `send_composer_request`: invalid type", 0), 0u)
      << refused;
}

}  // namespace
}  // namespace norvanta::composer
