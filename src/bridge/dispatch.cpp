#include "bridge/dispatch.hpp"

#include "commands/blocking_work.hpp"

namespace norvanta::bridge {

BridgeError command_error_response(const commands::CommandError& error) {
  return {400, commands::command_error_json<Json>(error)};
}

BridgeError unknown_command_response(std::string_view name) {
  return {404, commands::command_error_json<Json>({"Unknown command: " + std::string(name), ""})};
}

BridgeError invalid_args_response(std::string_view decoding_error) {
  return {400, commands::command_error_json<Json>({"Invalid request.", std::string(decoding_error)})};
}

BridgeError internal_error_response(std::string_view conversion_error) {
  return {500, commands::command_error_json<Json>({"Internal error.", std::string(conversion_error)})};
}

boost::asio::awaitable<std::expected<std::string, BridgeError>> dispatch(const commands::CommandTable& table,
                                                                         std::shared_ptr<commands::AppState> state,
                                                                         std::string command, Json args) {
  const commands::CommandEntry* entry = table.find(command);
  if (entry == nullptr) co_return std::unexpected(unknown_command_response(command));
  auto bound = entry->bind_record(state.get(), args);
  if (!bound) co_return std::unexpected(invalid_args_response(bound.error()));
  // The text is written on the blocking-work threads too: a result carrying a large body takes a
  // while to write, and the runtime's threads serve the proxy meanwhile.
  auto answer_text = [](commands::CommandOutcome& outcome) -> std::expected<std::string, BridgeError> {
    if (!outcome) return std::unexpected(command_error_response(outcome.error()));
    return outcome->text(KeyOrder::Sorted);
  };
  // Kept as if/else: g++ 12 miscompiles a co_await inside a conditional expression.
  std::expected<std::string, BridgeError> answer;
  if (entry->asynchronous) {
    commands::CommandOutcome outcome = co_await bound->run_async();
    answer = co_await commands::run_blocking(*state, [&] { return answer_text(outcome); });
  } else {
    answer = co_await commands::run_blocking(*state, [&] {
      commands::CommandOutcome outcome = bound->run();
      return answer_text(outcome);
    });
  }
  co_return answer;
}

}  // namespace norvanta::bridge
