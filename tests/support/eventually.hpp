#pragma once
// Waiting for a condition with a deadline, for state that announces no change (a port freed, a
// child process ended): the condition is checked until it holds or the time is up. Where a change
// is announced (a condition variable, a future), wait on that instead. Background work of a size
// (rows deleted in steps) is waited for while it moves: only a stall fails the wait, however slow
// a loaded machine makes the work.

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

// True as soon as `done()` holds; false once `progress()` (a measure of the work, any value that
// changes as it goes) has not changed for `stall`.
template <class Done, class Progress>
bool eventually_while_moving(Done done, Progress progress, std::chrono::milliseconds stall = std::chrono::seconds(15)) {
  auto last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    if (auto now = progress(); now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved >= stall) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace norvanta::testing
