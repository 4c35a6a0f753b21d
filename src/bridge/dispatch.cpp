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

namespace {

using Answer = std::expected<BridgeAnswer, BridgeError>;

// The outcome's text, or its source when it is given in pieces and the caller takes them.
Answer answer_of(commands::CommandOutcome& outcome, bool takes_pieces) {
  if (!outcome) return std::unexpected(command_error_response(outcome.error()));
  if (takes_pieces && outcome->is_in_pieces()) return BridgeAnswer(outcome->take_pieces());
  auto text = outcome->text(KeyOrder::Sorted);
  if (!text) return std::unexpected(command_error_response(text.error()));
  return BridgeAnswer(std::move(*text));
}

boost::asio::awaitable<Answer> run_command(const commands::CommandTable& table, std::shared_ptr<commands::AppState> state,
                                           std::string command, Json args, bool takes_pieces) {
  const commands::CommandEntry* entry = table.find(command);
  if (entry == nullptr) co_return std::unexpected(unknown_command_response(command));
  auto bound = entry->bind_record(state.get(), args);
  if (!bound) co_return std::unexpected(invalid_args_response(bound.error()));
  // The text is written on the body's threads too: a result carrying a large body takes a while to
  // write, and the runtime's threads serve the proxy meanwhile. A write's text is written off the
  // write queue, which would otherwise hold the writes behind it meanwhile; an asynchronous
  // command's on the blocking-work threads.
  // Kept as if/else: g++ 12 miscompiles a co_await inside a conditional expression.
  Answer answer;
  if (entry->asynchronous) {
    commands::CommandOutcome outcome = co_await bound->run_async();
    answer = co_await commands::run_on(*state->blocking_work, [&] { return answer_of(outcome, takes_pieces); });
  } else if (entry->threads == commands::CommandThreads::prepared_write) {
    std::optional<commands::ArrivalLine::Place> place;
    if (entry->keeps_arrival_order) place.emplace(state->prepared_writes_line->take());
    answer = co_await commands::run_prepared_write(*state, std::move(bound->prepare), std::move(place),
                                                   [&](commands::CommandOutcome& outcome) {
                                                     return answer_of(outcome, takes_pieces);
                                                   });
  } else if (entry->threads == commands::CommandThreads::quick_write) {
    commands::CommandOutcome outcome = co_await commands::run_as(*state, entry->threads, [&] { return bound->run(); });
    answer = co_await commands::run_on(*state->blocking_work, [&] { return answer_of(outcome, takes_pieces); });
  } else {
    answer = co_await commands::run_as(*state, entry->threads, [&] {
      commands::CommandOutcome outcome = bound->run();
      return answer_of(outcome, takes_pieces);
    });
  }
  co_return answer;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, BridgeError>> dispatch(const commands::CommandTable& table,
                                                                         std::shared_ptr<commands::AppState> state,
                                                                         std::string command, Json args) {
  Answer answer = co_await run_command(table, std::move(state), std::move(command), std::move(args), false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::get<std::string>(std::move(*answer));
}

boost::asio::awaitable<Answer> dispatch_answer(const commands::CommandTable& table,
                                               std::shared_ptr<commands::AppState> state, std::string command,
                                               Json args) {
  co_return co_await run_command(table, std::move(state), std::move(command), std::move(args), true);
}

}  // namespace norvanta::bridge
