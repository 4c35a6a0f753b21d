// The session and layout commands through the desktop channel with the real command table and a
// real database.

#include "commands/desktop_channel.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace norvanta::commands {
namespace {

class SessionCommandsTest : public ::testing::Test {
 protected:
  struct Answer {
    std::string resolved;
    std::string rejected;
  };

  Answer call(const std::string& name, const std::string& args) {
    Answer answer;
    ReplyChannel reply([&](std::string text) { answer.resolved = std::move(text); },
                       [&](OrderedJson error) { answer.rejected = to_json_text(error); });
    const bool handled = handle_command({&command_table(), state_, io_.get_executor()},
                                        CommandCall{name, Json::parse(args), reply});
    EXPECT_TRUE(handled) << name;
    return answer;
  }

  std::string create(const std::string& name) {
    const Answer created = call("create_session", Json{{"name", name}}.dump());
    return OrderedJson::parse(created.resolved).at("id").get<std::string>();
  }

  boost::asio::io_context io_;
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = new_app_state(dir_.path(), io_.get_executor()).value();
};

constexpr const char* kNotFound = R"({"message":"Unable to load traffic history.","technical_detail":"not found"})";

std::string invalid_uuid(const std::string& text) {
  return R"({"message":"That request or session could not be found.","technical_detail":"invalid UUID: )" + text + "\"}";
}

TEST_F(SessionCommandsTest, CreateAnswersTheSessionInDeclarationOrder) {
  const Answer created = call("create_session", R"({"name":""})");
  const OrderedJson session = OrderedJson::parse(created.resolved);
  std::vector<std::string> keys;
  for (auto it = session.begin(); it != session.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "traffic_event_ids", "tags", "source"}));
  std::vector<std::string> metadata_keys;
  for (auto it = session["metadata"].begin(); it != session["metadata"].end(); ++it) metadata_keys.push_back(it.key());
  EXPECT_EQ(metadata_keys, (std::vector<std::string>{"name", "created", "updated", "request_count", "size_bytes",
                                                      "error_count", "error_state"}));
  EXPECT_EQ(session["metadata"]["name"], "");
  EXPECT_TRUE(session["metadata"]["created"].get<std::string>().ends_with("Z"));
}

TEST_F(SessionCommandsTest, AnswersEachSessionCommand) {
  const std::string id = create("Alpha");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string bare = id;
  std::erase(bare, '-');
  const std::string missing = "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00";

  struct Case {
    std::string name;
    std::string args;
    std::string resolved_contains;  // a piece of the result, or empty when the call is refused
    std::string rejected;
  };
  const Case cases[] = {
      {"get_session", R"({"id":")" + upper + "\"}", R"("name":"Alpha")", ""},
      {"get_session", R"({"id":"{)" + id + "}\"}", R"("name":"Alpha")", ""},
      {"get_session", R"({"id":"urn:uuid:)" + id + "\"}", R"("name":"Alpha")", ""},
      {"get_session", R"({"id":")" + bare + "\"}", R"("name":"Alpha")", ""},
      {"get_session", R"({"id":"abc"})", "", invalid_uuid("abc")},
      {"get_session", R"({"id":""})", "", invalid_uuid("")},
      {"get_session", R"({"id":" )" + id + "\"}", "", invalid_uuid(" " + id)},
      {"get_session", R"({"id":")" + missing + "\"}", "", kNotFound},
      {"rename_session", R"({"id":")" + missing + R"(","newName":"x"})", "", kNotFound},
      {"rename_session", R"({"id":"x","newName":"y"})", "", invalid_uuid("x")},
      {"rename_session", R"({"id":")" + id + R"("})", "",
       R"("invalid args `newName` for command `rename_session`: command rename_session missing required key newName")"},
      {"delete_session", R"({"id":")" + missing + "\"}", "", kNotFound},
      {"search_sessions", R"({"query":"ALP"})", R"("name":"Alpha")", ""},
      {"search_sessions", R"({"query":"%"})", "[]", ""},
      {"rename_session", R"({"id":")" + id + R"(","newName":"Beta"})", "null", ""},
      {"list_sessions", "{}", R"("name":"Beta")", ""},
      {"get_ui_layout", R"({"key":"traffic_table_columns"})", "null", ""},
      {"set_ui_layout", R"({"key":"traffic_table_columns","value":"[\"a\", \"b\"]"})", "null", ""},
      {"get_ui_layout", R"({"key":"traffic_table_columns"})", R"("[\"a\", \"b\"]")", ""},
      {"get_ui_layout", R"({"key":"TRAFFIC_TABLE_COLUMNS"})", "null", ""},
      {"delete_session", R"({"id":")" + id + "\"}", "null", ""},
      {"clear_sessions", "{}", "null", ""},
      {"list_sessions", "{}", "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    const Answer answer = call(c.name, c.args);
    EXPECT_EQ(answer.rejected, c.rejected);
    if (c.rejected.empty()) EXPECT_NE(answer.resolved.find(c.resolved_contains), std::string::npos) << answer.resolved;
    else EXPECT_EQ(answer.resolved, "");
  }
}

TEST_F(SessionCommandsTest, ClearingDeletesEverySession) {
  create("a");
  create("b");
  EXPECT_EQ(call("clear_sessions", "{}").resolved, "null");
  EXPECT_EQ(call("list_sessions", "{}").resolved, "[]");
}

}  // namespace
}  // namespace norvanta::commands
