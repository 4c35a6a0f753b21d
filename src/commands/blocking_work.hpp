#pragma once
// Moves a command body that reads or writes the store or files off the runtime's threads: the body
// runs on the state's blocking-work threads (or on another pool of the state's) and the caller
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

template <class Body>
auto run_blocking(AppState& state, Body body) -> boost::asio::awaitable<std::invoke_result_t<Body&>> {
  co_return co_await run_on(*state.blocking_work, std::move(body));
}

}  // namespace norvanta::commands
