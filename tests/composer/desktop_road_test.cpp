// The composer commands on the desktop channel's road: arguments read by key, results written in
// field order.

#include "composer/model.hpp"
#include "composer_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace norvanta::composer {
namespace {

class DesktopRoad : public ::testing::Test {
 protected:
  void SetUp() override { state_ = commands::new_app_state(dir_.path(), pool_.get_executor()).value(); }
  void TearDown() override { pool_.join(); }

  std::expected<std::string, std::string> run(std::string_view name, const Json& args) {
    const commands::CommandEntry* entry = commands::command_table().find(name);
    auto invocation = entry->bind_keys(state_.get(), args);
    if (!invocation) return std::unexpected(invocation.error());
    auto outcome = entry->asynchronous
                       ? boost::asio::co_spawn(pool_, invocation->run_async(), boost::asio::use_future).get()
                       : invocation->run();
    if (!outcome) return std::unexpected(outcome.error().message);
    return to_json_text(*outcome);
  }

  norvanta::testing::TempDir dir_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<commands::AppState> state_;
};

TEST_F(DesktopRoad, ResultsKeepFieldOrderAndArgumentsAreNamed) {
  testing::LocalOrigin origin([](const std::string&) { return testing::LocalOrigin::response("200 OK", "", "hi"); });
  ComposerRequest request = new_composer_request();
  request.url = origin.url();
  auto sent = run("send_composer_request", {{"request", composer_request_json<Json>(request)}});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->rfind("{\"execution_id\":\"", 0), 0u) << *sent;
  EXPECT_NE(sent->find("\"response\":{\"status_code\":200,\"status_text\":\"OK\",\"headers\":"), std::string::npos) << *sent;
  EXPECT_EQ(sent->substr(sent->size() - 14), ",\"error\":null}");

  auto listed = run("list_composer_history", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->rfind("[{\"id\":", 0), 0u) << *listed;

  auto refused = run("send_composer_request", {{"request", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("invalid args `request` for command `send_composer_request`: invalid type", 0), 0u)
      << refused.error();
}

}  // namespace
}  // namespace norvanta::composer
