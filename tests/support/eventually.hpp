#pragma once
// Waiting for a condition with a deadline, for state that announces no change (a port freed, a
// child process ended): the condition is checked until it holds or the time is up. Where a change
// is announced (a condition variable, a future), wait on that instead.

#include <chrono>
#include <thread>

namespace norvanta::testing {

// True as soon as `condition()` holds; false when it still does not after `timeout`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norvanta::testing
