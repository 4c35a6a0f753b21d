#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/session_repository.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace norvanta::commands {
namespace {

class DiagnosticsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = new_app_state(dir_.path(), io_.get_executor());
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
  }

  Json diagnostics() {
    auto invocation = command_table().find("get_diagnostics")->bind_keys(state_.get(), Json::object());
    EXPECT_TRUE(invocation);
    auto result = invocation->run();
    EXPECT_TRUE(result.has_value());
    return Json::parse(to_json_text(*result));
  }

  testing::TempDir dir_;
  boost::asio::io_context io_;
  std::shared_ptr<AppState> state_;
};

TEST_F(DiagnosticsCommandsTest, EveryMemberIsPresentInOrder) {
  ASSERT_TRUE(storage::insert_session(state_->db, "one"));
  ASSERT_TRUE(storage::insert_session(state_->db, "two"));
  {
    auto connection = state_->db.lock();
    ASSERT_TRUE(connection->execute(
        "INSERT INTO rules (id, name, enabled, match_scope, condition_group_json, actions_json, created_at, "
        "updated_at) VALUES ('a', 'a', 1, 'REQUEST', '{}', '[]', 'x', 'x'), "
        "('b', 'b', 0, 'REQUEST', '{}', '[]', 'x', 'x'), ('c', 'c', 1, 'REQUEST', '{}', '[]', 'x', 'x')"));
  }
  auto invocation = command_table().find("get_diagnostics")->bind_keys(state_.get(), Json::object());
  const OrderedJson ordered = *invocation->run();
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "os_arch", "proxy_status", "system_proxy_status",
                                            "certificate_status", "certificate_trusted", "database_path",
                                            "database_size_bytes", "database_reachable", "session_count",
                                            "rules_count", "rules_enabled_count", "generated_at"}));
  const Json d = Json::parse(to_json_text(ordered));
  EXPECT_EQ(d["app_version"], "1.0.0");
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["proxy_status"], Json({{"state", "STOPPED"}}));
  EXPECT_EQ(d["certificate_status"], "NOT_CONFIGURED");
  EXPECT_EQ(d["database_path"], (dir_.path() / "norvanta.sqlite3").string());
  EXPECT_GT(d["database_size_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(d["database_reachable"], true);
  EXPECT_EQ(d["session_count"], 2);
  EXPECT_EQ(d["rules_count"], 3);
  EXPECT_EQ(d["rules_enabled_count"], 2);
  EXPECT_TRUE(parse_time(d["generated_at"].get<std::string>()).has_value());
}

TEST_F(DiagnosticsCommandsTest, UnreadableFileSizeIsNullAndTheRestStillComputed) {
  std::filesystem::rename(dir_.path() / "norvanta.sqlite3", dir_.path() / "moved.sqlite3");
  const Json d = diagnostics();
  EXPECT_EQ(d["database_size_bytes"], nullptr);
  EXPECT_EQ(d["database_reachable"], true);  // the open connection still answers
}

}  // namespace
}  // namespace norvanta::commands
