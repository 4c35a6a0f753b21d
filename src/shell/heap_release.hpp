#pragma once
// Gives the heap's free pages back to the system once a burst of traffic is over. The allocator
// keeps what a load's connection buffers and parsed exchanges freed in its per-thread arenas, so
// without this the process would stay at its peak size long after the load ended. The large body
// buffers kept for reuse are freed first, so they return to the system as well.

#include "commands/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace norvanta::shell {

// Decides, one look at a time, when the traffic has been quiet long enough to release the heap.
class QuietAfterTraffic {
 public:
  explicit QuietAfterTraffic(int quiet_looks) : quiet_looks_(quiet_looks) {}
  // `in_progress`: exchanges under way at this look, plus batches stored since the last look (a
  // short burst may start and end between two looks). True once per burst: at the look that
  // completes `quiet_looks` quiet looks in a row after traffic was last seen.
  bool release_now(std::size_t in_progress);

 private:
  int quiet_looks_;
  int quiet_in_a_row_ = 0;
  bool traffic_since_release_ = false;
};

// Looks at the exchanges under way every `interval` for as long as the state lives, and trims the
// heap on the state's blocking-work threads after each burst.
boost::asio::awaitable<void> release_heap_after_traffic(std::weak_ptr<commands::AppState> state,
                                                        std::chrono::milliseconds interval);

}  // namespace norvanta::shell
