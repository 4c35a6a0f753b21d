#include "proxy/connection_threads.hpp"

#include <algorithm>

namespace norvanta::proxy {

namespace asio = boost::asio;

ConnectionThreads::ConnectionThreads(unsigned count) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per loop: the loop can skip the locking that sharing between threads needs.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    idle_guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([&io = *loop] { io.run(); });
}

ConnectionThreads::~ConnectionThreads() { stop(); }

asio::any_io_executor ConnectionThreads::next() {
  const std::size_t index = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[index]->get_executor();
}

void ConnectionThreads::stop() {
  idle_guards_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace norvanta::proxy
