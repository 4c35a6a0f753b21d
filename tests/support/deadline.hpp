#pragma once
// A deadline for blocking test code that would otherwise wait forever when the code under test
// loses a byte or holds a connection: once the time is up, a thread of its own runs the given
// action (shutting a socket down, releasing a held origin), so that the blocked call returns and
// the test fails with its message instead of hanging. Leaving the scope first cancels it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace norvanta::testing {

class Deadline {
 public:
  Deadline(std::chrono::steady_clock::duration limit, std::function<void()> on_expiry)
      : thread_([this, limit, on_expiry = std::move(on_expiry)] {
          std::unique_lock lock(mutex_);
          if (cancelled_.wait_for(lock, limit, [this] { return done_; })) return;
          expired_ = true;
          lock.unlock();
          on_expiry();
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cancelled_.notify_one();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  mutable std::mutex mutex_;  // guards done_ and expired_
  std::condition_variable cancelled_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace norvanta::testing
