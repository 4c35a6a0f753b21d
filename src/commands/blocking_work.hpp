#pragma once
// Moves a command body that reads or writes the store or files off the runtime's threads: the body
// runs on the state's blocking-work threads (or on another pool of the state's, the long-work
// threads for work on whole sessions) and the caller
// resumes on its own executor with the outcome (an exception the body throws reaches the caller
// the same way).

#include "commands/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>

namespace norvanta::commands {

template <class Body>
auto run_on(boost::asio::thread_pool& pool, Body body) -> boost::asio::awaitable<std::invoke_result_t<Body&>> {
  using Result = std::invoke_result_t<Body&>;
  co_return co_await boost::asio::co_spawn(
      pool.get_executor(), [&body]() -> boost::asio::awaitable<Result> { co_return body(); },
      boost::asio::use_awaitable);
}

// The threads a command's body runs on: the long-work threads for work on whole sessions, the
// blocking-work threads for the others.
inline boost::asio::thread_pool& command_threads(AppState& state, bool long_work) {
  return long_work ? *state.long_work : *state.blocking_work;
}

template <class Body>
auto run_blocking(AppState& state, Body body) -> boost::asio::awaitable<std::invoke_result_t<Body&>> {
  co_return co_await run_on(*state.blocking_work, std::move(body));
}

}  // namespace norvanta::commands
