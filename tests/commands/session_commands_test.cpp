// The session and layout commands on the bridge road with the real command table and a real
// database.

#include "command_fixture.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace norvanta::commands {
namespace {

class SessionCommandsTest : public testing::CommandFixture {
 protected:
  std::string create(const std::string& name) { return ok("create_session", {{"name", name}}).at("id"); }

  // The names of a list of sessions, in the order answered.
  static std::vector<std::string> names(const Json& sessions) {
    std::vector<std::string> out;
    for (const auto& session : sessions) out.push_back(session.at("metadata").at("name"));
    return out;
  }
};

const CommandError kNotFound{"Unable to load traffic history.", "not found"};

CommandError invalid_uuid(const std::string& text) {
  return {"That request or session could not be found.", "invalid UUID: " + text};
}

TEST_F(SessionCommandsTest, CreateAnswersTheSessionInDeclarationOrderOnTheDesktopRoad) {
  const auto created = call_desktop("create_session", {{"name", ""}});
  ASSERT_EQ(created.rejected, "");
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

TEST_F(SessionCommandsTest, GetAcceptsEveryUuidFormAndRefusesTheRest) {
  const std::string id = create("Alpha");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string bare = id;
  std::erase(bare, '-');
  for (const auto& form : {upper, "{" + id + "}", "urn:uuid:" + id, bare}) {
    SCOPED_TRACE(form);
    const Json session = ok("get_session", {{"id", form}});
    EXPECT_EQ(session.at("id"), id);
    EXPECT_EQ(session.at("metadata").at("name"), "Alpha");
  }
  const std::string missing = "0b7f3a5e-8a4e-4c55-9d2a-6f1f3e2c1a00";
  const struct {
    std::string name;
    Json args;
    CommandError error;
  } failures[] = {
      {"get_session", {{"id", "abc"}}, invalid_uuid("abc")},
      {"get_session", {{"id", ""}}, invalid_uuid("")},
      {"get_session", {{"id", " " + id}}, invalid_uuid(" " + id)},
      {"get_session", {{"id", missing}}, kNotFound},
      {"rename_session", {{"id", missing}, {"newName", "x"}}, kNotFound},
      {"rename_session", {{"id", "x"}, {"newName", "y"}}, invalid_uuid("x")},
      {"delete_session", {{"id", missing}}, kNotFound},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name + " " + f.args.dump());
    EXPECT_EQ(failure(f.name, f.args), f.error);
  }
  EXPECT_EQ(refusal("rename_session", {{"id", id}}), "missing field `newName`");
  EXPECT_EQ(ok("get_session", {{"id", id}}).at("metadata").at("name"), "Alpha");
}

TEST_F(SessionCommandsTest, SearchMatchesNamesWithLikeCharactersTakenLiterally) {
  for (const char* name : {"Alpha", "100% done", "a_b", "axb", "back\\slash"}) create(name);
  const struct {
    std::string query;
    std::vector<std::string> names;  // sorted
  } cases[] = {
      {"ALP", {"Alpha"}},
      {"%", {"100% done"}},
      {"_", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"a_", {"a_b"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = names(ok("search_sessions", {{"query", c.query}}));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.names);
  }
}

TEST_F(SessionCommandsTest, RenameDeleteAndClear) {
  const std::string id = create("Alpha");
  const std::string other = create("Other");
  EXPECT_EQ(ok("rename_session", {{"id", id}, {"newName", "Beta"}}), nullptr);
  auto listed = names(ok("list_sessions"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"Beta", "Other"}));
  EXPECT_EQ(ok("delete_session", {{"id", id}}), nullptr);
  EXPECT_EQ(failure("get_session", {{"id", id}}), kNotFound);
  EXPECT_EQ(names(ok("list_sessions")), std::vector<std::string>{"Other"});
  EXPECT_EQ(ok("clear_sessions"), nullptr);
  EXPECT_EQ(ok("list_sessions"), Json::array());
  EXPECT_EQ(failure("get_session", {{"id", other}}), kNotFound);
}

TEST_F(SessionCommandsTest, LayoutValuesAreStoredByExactKey) {
  EXPECT_EQ(ok("get_ui_layout", {{"key", "traffic_table_columns"}}), nullptr);
  EXPECT_EQ(ok("set_ui_layout", {{"key", "traffic_table_columns"}, {"value", R"(["a", "b"])"}}), nullptr);
  EXPECT_EQ(ok("get_ui_layout", {{"key", "traffic_table_columns"}}), R"(["a", "b"])");
  EXPECT_EQ(ok("get_ui_layout", {{"key", "TRAFFIC_TABLE_COLUMNS"}}), nullptr);
  EXPECT_EQ(ok("set_ui_layout", {{"key", "traffic_table_columns"}, {"value", "[]"}}), nullptr);
  EXPECT_EQ(ok("get_ui_layout", {{"key", "traffic_table_columns"}}), "[]");
}

}  // namespace
}  // namespace norvanta::commands
