#pragma once
// The threads that carry the proxy's connections, each running an event loop of its own. A
// connection stays on the loop that accepted it for its whole life: every read, write and timer of
// the connection and of its upstream completes on that one thread. On one loop shared by many
// threads each completion could be handed to another thread, and each hand-over costs a wake-up:
// one client at a time, an exchange took 0.9 ms that way against 0.25 ms on a single thread.
//
// Usage: `ConnectionThreads threads(n); acceptor.async_accept(threads.next(), ...)`; `stop()` (or
// the destructor) ends the loops; connections still open are then destroyed with them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace norvanta::proxy {

class ConnectionThreads {
 public:
  explicit ConnectionThreads(unsigned count);
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // The loop for the next connection, in turn.
  boost::asio::any_io_executor next();

  // Stops every loop and waits for its thread. Safe to call more than once, never from a loop.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> idle_guards_;  // keep each loop running while it has no connection
  std::atomic<std::size_t> turn_ = 0;
  std::vector<std::jthread> threads_;  // started last
};

}  // namespace norvanta::proxy
