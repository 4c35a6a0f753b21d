// The HAR commands on the desktop road: results as JSON text in declaration order, and argument
// refusals in the desktop channel's form, before the body runs.

#include "command_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::commands {
namespace {

class HarCommandsTest : public testing::CommandFixture {};

constexpr const char* kEmptyLog = R"({"log":{"version":"1.2","creator":{"name":"a","version":"b"},"entries":[]}})";

TEST_F(HarCommandsTest, AnswersTheImportResultAndTheDocumentText) {
  const auto imported = call_desktop("import_har", {{"harJson", kEmptyLog}});
  ASSERT_TRUE(imported.rejected.empty()) << imported.rejected;
  const OrderedJson result = OrderedJson::parse(imported.resolved);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result.begin().key(), "session");
  EXPECT_EQ(result["imported_count"], 0);
  EXPECT_EQ(result["session"]["metadata"]["name"], "Imported HAR");

  const auto exported =
      call_desktop("export_session_har", {{"sessionId", result["session"]["id"].get<std::string>()}, {"sanitize", true}});
  const Json text = Json::parse(exported.resolved);
  ASSERT_TRUE(text.is_string());
  EXPECT_TRUE(text.get<std::string>().starts_with("{\n  \"log\": {\n    \"version\": \"1.2\","));
}

TEST_F(HarCommandsTest, RefusesArgumentsBeforeTheBodyRuns) {
  const std::pair<std::pair<std::string, Json>, std::string> cases[] = {
      {{"export_session_har", {{"sessionId", "x"}}},
       "\"invalid args `sanitize` for command `export_session_har`: command export_session_har missing required key sanitize\""},
      {{"export_traffic_events_har", {{"ids", {1}}, {"sanitize", false}}},
       "\"invalid args `ids` for command `export_traffic_events_har`: invalid type: integer `1`, expected a string\""},
      {{"import_har", {{"harJson", kEmptyLog}, {"targetSessionId", 5}}},
       "\"invalid args `targetSessionId` for command `import_har`: invalid type: integer `5`, expected a string\""},
  };
  for (const auto& [call_args, rejected] : cases) {
    const auto answer = call_desktop(call_args.first, call_args.second);
    EXPECT_EQ(answer.rejected, rejected) << call_args.first;
  }
  // The refused import created no session.
  EXPECT_EQ(call_desktop("list_sessions", Json::object()).resolved, "[]");
}

}  // namespace
}  // namespace norvanta::commands
