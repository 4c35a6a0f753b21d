#include "proxy/stop_signal.hpp"

#include "proxy/buffered_stream.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>

namespace norvanta::proxy {

namespace asio = boost::asio;

void StopSignal::trigger() {
  std::lock_guard lock(mutex_);
  triggered_ = true;
  for (const auto& wake : wakers_) wake();
}

bool StopSignal::triggered() const {
  std::lock_guard lock(mutex_);
  return triggered_;
}

asio::awaitable<void> StopSignal::until_triggered() {
  // The waiter sleeps on a timer of its own executor; the trigger cancels it there. The waker
  // shares the timer, so a wake posted just before the waiter ends finds it still alive.
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  std::list<Waker>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    if (triggered_) co_return;
    entry = wakers_.insert(wakers_.end(), [timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  }
  struct Unregister {
    StopSignal& signal;
    std::list<Waker>::iterator entry;
    ~Unregister() {
      std::lock_guard lock(signal.mutex_);
      signal.wakers_.erase(entry);
    }
  } unregister{*this, entry};
  co_await timer->async_wait(use_nothrow);
}

}  // namespace norvanta::proxy
