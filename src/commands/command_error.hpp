#pragma once
// The error every failing command answers with, its JSON form, the builders that turn service
// errors into it, and the argument conversions most command bodies share (identifier text to
// UUID, lists of identifiers, RFC 3339 times).
//
// A body converts its arguments first, in the order of their keys, and ends at the first failing
// conversion; then it calls its services in order and ends at the first failure.

#include "core/json_text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/storage_error.hpp"

#include <expected>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

namespace norvanta::commands {

struct CommandError {
  std::string message;           // a sentence for the user, such as "Unable to load rules."
  std::string technical_detail;  // the underlying error's text, or a fixed detail

  bool operator==(const CommandError&) const = default;
};

template <class T>
using CommandResult = std::expected<T, CommandError>;

// {"message": ..., "technical_detail": ...}; both members always present, in this order on the
// desktop road (the bridge sorts keys, which gives the same order here).
template <class J>
J command_error_json(const CommandError& error) {
  J object = J::object();
  object["message"] = error.message;
  object["technical_detail"] = error.technical_detail;
  return object;
}

// "Unable to {action}." with the storage error's display text.
CommandError unable_to_error(std::string_view action, const storage::StorageError& error);
// "Unable to load traffic history." with the storage error's display text.
CommandError traffic_history_error(const storage::StorageError& error);

// The four UUID text forms (hyphenated, 32 digits, braced, "urn:uuid:"), either letter case, no
// trimming. Failure: "That request or session could not be found." / "invalid UUID: {text}".
CommandResult<Uuid> parse_uuid_arg(std::string_view text);
// The same for an optional id: none stays none, a present text (an empty one too) must be a UUID.
CommandResult<std::optional<Uuid>> parse_optional_uuid_arg(const std::optional<std::string>& text);
// Converts in order and stops at the first text that is not a UUID.
CommandResult<std::vector<Uuid>> parse_uuid_list(const std::vector<std::string>& texts);
// An RFC 3339 date-time with "Z" or a numeric offset, returned as the same instant in UTC.
// Failure: "That date/time could not be understood." / "invalid RFC3339 timestamp: {text}".
CommandResult<Timestamp> parse_rfc3339_arg(std::string_view text);

}  // namespace norvanta::commands
