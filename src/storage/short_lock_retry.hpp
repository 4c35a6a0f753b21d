#pragma once
// Runs work that writes through the shared connection on a pool without letting another program's
// write lock hold the pool's threads: each attempt waits only briefly for the lock, and one that gave
// up having changed nothing is run again after a pause spent on a timer, with no thread held, until
// it gets through or `total_patience` has passed since the first; the last attempt's result is the
// answer.

#include "storage/database.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace norvanta::storage {

// How long one attempt waits for the lock: long enough for the capture writer, which lets a
// waiting writer in as its transaction ends, to do so.
inline constexpr std::chrono::milliseconds kShortLockPatience{100};
// The pause between two attempts.
inline constexpr std::chrono::milliseconds kShortLockRetryPause{100};

// `attempt` is called once per attempt on `pool` and must do the whole work each time.
template <class Attempt>
auto run_with_short_lock_waits(boost::asio::any_io_executor pool, Attempt attempt,
                               std::chrono::milliseconds total_patience = std::chrono::milliseconds(kBusyTimeoutMs))
    -> boost::asio::awaitable<std::invoke_result_t<Attempt&>> {
  using Result = std::invoke_result_t<Attempt&>;
  const auto deadline = std::chrono::steady_clock::now() + total_patience;
  while (true) {
    bool again = false;
    Result result = co_await boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<Result> {
          const ShortLockWait short_wait(std::min(kShortLockPatience, total_patience));
          Result outcome = attempt();
          again = short_wait.gave_up_unchanged();
          co_return outcome;
        },
        boost::asio::use_awaitable);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!again || left <= std::chrono::steady_clock::duration::zero()) co_return result;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::min<std::chrono::steady_clock::duration>(kShortLockRetryPause, left));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace norvanta::storage
