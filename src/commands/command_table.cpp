#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace norvanta::commands {

// Each area file exports its registration function; command_areas.def lists them.
#define NORVANTA_COMMAND_AREA(area) void register_##area##_commands(CommandTable& table);
#include "commands/command_areas.def"
#undef NORVANTA_COMMAND_AREA

namespace detail {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace detail

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

void CommandTable::insert(CommandEntry entry) {
  std::string name = entry.name;
  if (!entries_.emplace(name, std::move(entry)).second) {
    std::fprintf(stderr, "Norvanta: command `%s` registered twice\n", name.c_str());
    std::abort();
  }
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable built;
#define NORVANTA_COMMAND_AREA(area) register_##area##_commands(built);
#include "commands/command_areas.def"
#undef NORVANTA_COMMAND_AREA
    return built;
  }();
  return table;
}

}  // namespace norvanta::commands
