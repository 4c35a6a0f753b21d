// The command table's argument records as registered: the positional form of a command that gained
// an argument later still takes the shorter array it took before.

#include "commands/command_table.hpp"
#include "composer/model.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::commands {
namespace {

// "bound" when the record decodes, else the refusal text. Nothing runs: binding only reads.
std::string bound_or_refused(std::string_view command, const Json& args) {
  const CommandEntry* entry = command_table().find(command);
  if (entry == nullptr) return "not registered";
  auto bound = entry->bind_record(nullptr, args);
  return bound ? "bound" : bound.error();
}

TEST(CommandTable, AGrownPositionalFormTakesItsEarlierLength) {
  const Json request = composer::composer_request_json<Json>(composer::new_composer_request());
  const struct {
    const char* command;
    Json args;
    const char* expected;
  } cases[] = {
      {"list_ws_connections", Json::array({nullptr, 5}), "bound"},
      {"list_ws_connections", Json::array({"s", 5, "e"}), "bound"},
      {"list_ws_connections", Json::array({nullptr}), "invalid length 1, expected struct Args with 3 elements"},
      {"list_ws_connections", Json::array({nullptr, 5, nullptr, 1}), "invalid length 4, expected fewer elements in array"},
      {"send_composer_request", Json::array({request, nullptr}), "bound"},
      {"send_composer_request", Json::array({request, nullptr, "e"}), "bound"},
      {"send_composer_request", Json::array({request}), "invalid length 1, expected struct Args with 3 elements"},
      // A command whose form did not grow keeps its full length.
      {"list_findings", Json::array({nullptr}), "invalid length 1, expected struct Args with 2 elements"},
      {"list_findings", Json::array({nullptr, 5}), "bound"},
  };
  for (const auto& c : cases) EXPECT_EQ(bound_or_refused(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
}

}  // namespace
}  // namespace norvanta::commands
