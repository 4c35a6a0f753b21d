#include "shell/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace norvanta::shell
