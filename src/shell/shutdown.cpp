#include "shell/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace norvanta::shell {

boost::asio::awaitable<void> finish_exchanges_in_progress(commands::AppState& state, std::chrono::milliseconds grace) {
  constexpr auto kPoll = std::chrono::milliseconds(20);
  (void)state.proxy_controller->stop_and_drain_running_proxy();  // not running is fine too
  const auto deadline = std::chrono::steady_clock::now() + grace;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (state.session_manager->pending_count() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void TeardownDeadline::arm(int status, std::chrono::milliseconds grace) {
  watch_ = std::jthread([this, status, grace](std::stop_token over) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, over, grace, [] { return false; });
    if (over.stop_requested()) return;
    std::fputs(capture_stored_.load()
                   ? "Norvanta: closing did not finish within its time; ending now, "
                     "with nothing captured left to store\n"
                   : "Norvanta: closing did not finish within its time (is the database held by another program?); "
                     "ending now, without what was not yet stored\n",
               stderr);
    std::fflush(nullptr);
    std::_Exit(status);
  });
}

}  // namespace norvanta::shell
