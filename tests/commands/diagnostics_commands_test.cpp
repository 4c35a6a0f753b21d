#include "command_fixture.hpp"
#include "core/time.hpp"

#include <filesystem>

namespace norvanta::commands {
namespace {

class DiagnosticsCommandsTest : public testing::CommandFixture {};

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
  // The member order is the desktop road's; the values are read from the bridge's answer.
  const auto answer = call_desktop("get_diagnostics");
  ASSERT_EQ(answer.rejected, "");
  const OrderedJson ordered = OrderedJson::parse(answer.resolved);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "os", "os_arch", "proxy_status", "system_proxy_status",
                                            "certificate_status", "certificate_expired", "certificate_trusted", "database_path",
                                            "database_size_bytes", "database_reachable", "session_count",
                                            "rules_count", "rules_enabled_count", "capture_failure_count",
                                            "capture_last_error", "generated_at"}));
  const Json d = ok("get_diagnostics");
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
  EXPECT_EQ(d["capture_failure_count"], 0);
  EXPECT_EQ(d["capture_last_error"], nullptr);
  EXPECT_TRUE(parse_time(d["generated_at"].get<std::string>()).has_value());
}

TEST_F(DiagnosticsCommandsTest, UnreadableFileSizeIsNullAndTheRestStillComputed) {
  std::filesystem::rename(dir_.path() / "norvanta.sqlite3", dir_.path() / "moved.sqlite3");
  const Json d = ok("get_diagnostics");
  EXPECT_EQ(d["database_size_bytes"], nullptr);
  EXPECT_EQ(d["database_reachable"], true);  // the open connection still answers
}

}  // namespace
}  // namespace norvanta::commands
