#include "commands/command_error.hpp"

namespace norvanta::commands {

CommandError unable_to_error(std::string_view action, const storage::StorageError& error) {
  return {"Unable to " + std::string(action) + ".", error.display()};
}

CommandError traffic_history_error(const storage::StorageError& error) {
  return {"Unable to load traffic history.", error.display()};
}

CommandResult<Uuid> parse_uuid_arg(std::string_view text) {
  if (auto id = Uuid::parse(text)) return *id;
  return std::unexpected(CommandError{"That request or session could not be found.", "invalid UUID: " + std::string(text)});
}

CommandResult<std::optional<Uuid>> parse_optional_uuid_arg(const std::optional<std::string>& text) {
  if (!text) return std::optional<Uuid>();
  auto id = parse_uuid_arg(*text);
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>(*id);
}

CommandResult<std::vector<Uuid>> parse_uuid_list(const std::vector<std::string>& texts) {
  std::vector<Uuid> ids;
  ids.reserve(texts.size());
  for (const auto& text : texts) {
    auto id = parse_uuid_arg(text);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

CommandResult<Timestamp> parse_rfc3339_arg(std::string_view text) {
  if (auto time = parse_time(text)) return *time;
  return std::unexpected(
      CommandError{"That date/time could not be understood.", "invalid RFC3339 timestamp: " + std::string(text)});
}

}  // namespace norvanta::commands
