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
#include <variant>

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

// A command's answer: its whole text, or the source of a text given in pieces (a whole HAR
// document), which the caller draws from a piece at a time on the blocking-work threads and sends
// as it comes. A source's failure may come after pieces went out.
using BridgeAnswer = std::variant<std::string, commands::PieceSource>;

// As `dispatch`, but a result given in pieces comes back as its source.
boost::asio::awaitable<std::expected<BridgeAnswer, BridgeError>> dispatch_answer(
    const commands::CommandTable& table, std::shared_ptr<commands::AppState> state, std::string command, Json args);

}  // namespace norvanta::bridge
