#pragma once
// Runs a quick command on the blocking-work threads without letting another program's write lock
// hold them: each attempt waits only briefly for the lock, and one that gave up having changed
// nothing is run again after a pause spent on a timer, with no thread held, until it gets through
// or the busy timeout has passed since the first; the last attempt's outcome is the answer.

#include "commands/blocking_work.hpp"
#include "storage/database.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace norvanta::commands {

// How long one attempt waits for the lock: long enough for the capture writer, which lets a
// waiting writer in as its transaction ends, to do so.
inline constexpr std::chrono::milliseconds kQuickLockPatience{100};
// The pause between two attempts.
inline constexpr std::chrono::milliseconds kQuickRetryPause{100};

// `attempt` is called once per attempt on the blocking-work threads and must run the whole command
// each time (binding its arguments anew when the call consumes them).
template <class Attempt>
auto run_quick(AppState& state, Attempt attempt, std::chrono::milliseconds total_patience =
                                                     std::chrono::milliseconds(storage::kBusyTimeoutMs))
    -> boost::asio::awaitable<std::invoke_result_t<Attempt&>> {
  using Result = std::invoke_result_t<Attempt&>;
  const auto deadline = std::chrono::steady_clock::now() + total_patience;
  while (true) {
    bool again = false;
    Result result = co_await run_on(*state.blocking_work, [&] {
      const storage::ShortLockWait short_wait(std::min(kQuickLockPatience, total_patience));
      Result outcome = attempt();
      again = short_wait.gave_up_unchanged();
      return outcome;
    });
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!again || left <= std::chrono::steady_clock::duration::zero()) co_return result;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::min<std::chrono::steady_clock::duration>(kQuickRetryPause, left));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace norvanta::commands
