#pragma once
// Runs a quick command on the blocking-work threads without letting another program's write lock
// hold them: each attempt waits only briefly for the lock, and one that gave up having changed
// nothing is run again later, with no thread held, until it gets through or the busy timeout has
// passed since the first (see short_lock_retry.hpp); the last attempt's outcome is the answer.

#include "commands/app_state.hpp"
#include "storage/short_lock_retry.hpp"

#include <boost/asio/thread_pool.hpp>

namespace norvanta::commands {

// `attempt` is called once per attempt on the blocking-work threads and must run the whole command
// each time (binding its arguments anew when the call consumes them).
template <class Attempt>
auto run_quick(AppState& state, Attempt attempt,
               std::chrono::milliseconds total_patience = std::chrono::milliseconds(storage::kBusyTimeoutMs)) {
  return storage::run_with_short_lock_waits(state.blocking_work->get_executor(), std::move(attempt), total_patience);
}

}  // namespace norvanta::commands
