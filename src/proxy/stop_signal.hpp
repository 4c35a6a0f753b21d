#pragma once
// A running proxy's stop, for the stages of a connection that wait on their client with no time
// limit of their own while a tunnel is being set up (its first bytes, its TLS handshakes): they
// race their wait against `until_triggered` and end when the proxy stops. Set once and never
// cleared; a proxy started again has a new one.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <list>
#include <mutex>

namespace norvanta::proxy {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Wakes every waiter; later waits complete at once. Safe from any thread.
  void trigger();
  bool triggered() const;
  // Completes once the signal is triggered. Cancelling it (by racing it) leaves nothing behind.
  boost::asio::awaitable<void> until_triggered();

 private:
  using Waker = std::function<void()>;
  mutable std::mutex mutex_;  // guards triggered_ and wakers_
  bool triggered_ = false;
  std::list<Waker> wakers_;  // one per waiter: wakes it on its own executor
};

}  // namespace norvanta::proxy
