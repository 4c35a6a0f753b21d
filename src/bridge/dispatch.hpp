#pragma once
// The bridge's command dispatcher: finds the command, decodes its argument record from the
// request's JSON value, runs the body and gives the result's text with sorted keys, or a
// `BridgeError`.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::bridge {

// An HTTP status and the JSON object {"message", "technical_detail"}.
struct BridgeError {
  std::uint16_t status = 400;
  Json body;
};

// 400 with the command error's two texts.
BridgeError command_error_response(const commands::CommandError& error);
// 404 "Unknown command: {name}" with an empty technical detail.
BridgeError unknown_command_response(std::string_view name);
// 400 "Invalid request." with the decoder's text.
BridgeError invalid_args_response(std::string_view decoding_error);
// 500 "Internal error." with the conversion error's text.
BridgeError internal_error_response(std::string_view conversion_error);

// The result's JSON text, its members in ascending byte order of their keys.
boost::asio::awaitable<std::expected<std::string, BridgeError>> dispatch(const commands::CommandTable& table,
                                                                         std::shared_ptr<commands::AppState> state,
                                                                         std::string command, Json args);

// As `dispatch`, but the text of a result written in pieces is given to `pieces` as it is written,
// on a blocking-work thread, and none comes back; any other result's text comes back whole. An
// error may then come after pieces went out.
boost::asio::awaitable<std::expected<std::optional<std::string>, BridgeError>> dispatch_in_pieces(
    const commands::CommandTable& table, std::shared_ptr<commands::AppState> state, std::string command, Json args,
    commands::TextPieces pieces);

}  // namespace norvanta::bridge
