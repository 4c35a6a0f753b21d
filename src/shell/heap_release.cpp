#include "shell/heap_release.hpp"

#include "commands/blocking_work.hpp"
#include "engine/body_buffer_pool.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

namespace norvanta::shell {

namespace asio = boost::asio;

bool QuietAfterTraffic::release_now(std::size_t in_progress) {
  if (in_progress > 0) {
    traffic_since_release_ = true;
    quiet_in_a_row_ = 0;
    return false;
  }
  if (!traffic_since_release_) return false;
  if (++quiet_in_a_row_ < quiet_looks_) return false;
  traffic_since_release_ = false;
  quiet_in_a_row_ = 0;
  return true;
}

asio::awaitable<void> release_heap_after_traffic(std::weak_ptr<commands::AppState> state,
                                                 std::chrono::milliseconds interval) {
  QuietAfterTraffic quiet(2);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t batches_seen = 0;
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto alive = state.lock();
    if (!alive) co_return;
    const auto batches = alive->session_manager->stored_batches();
    const auto stored_since = static_cast<std::size_t>(batches - batches_seen);
    batches_seen = batches;
    if (!quiet.release_now(alive->session_manager->pending_count() + stored_since)) continue;
    // Walking the arenas takes their locks: never on a thread that carries connections.
    // Named first, capturing a reference (`alive` outlives the wait): g++ 12 destroys a temporary
    // passed by value into a coroutine twice, which would drop a captured shared_ptr twice.
    auto release = [&manager = *alive->session_manager] {
      manager.body_buffers()->release();
      return malloc_trim(0);
    };
    co_await commands::run_blocking(*alive, release);
  }
}

}  // namespace norvanta::shell
