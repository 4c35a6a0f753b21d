#pragma once
// An orderly end on SIGINT or SIGTERM: the proxy stops accepting, open connections take no further
// request, the exchanges already under way get a short grace period to finish, and only then does
// the runtime stop. What they hand the capture sink is then stored. The commands still running
// are then waited for, briefly: work on whole sessions ends at its next step and reads of whole
// sessions at their next slice, so that the store closes with no command left on it; the process
// ends within a short while whatever its threads are doing.

#include "commands/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvanta::shell {

inline constexpr std::chrono::milliseconds kShutdownGrace{3000};
// How long the threads and the state have to close after the capture is stored.
inline constexpr std::chrono::milliseconds kTeardownGrace{2000};

// Stops and drains the proxy, then returns once no exchange is in progress or `grace` has passed.
boost::asio::awaitable<void> finish_exchanges_in_progress(commands::AppState& state, std::chrono::milliseconds grace);

// Once armed, ends the process with its status should the rest of the shutdown (storing what was
// captured, joining the runtime's threads, closing the state) not be over by the time `grace` has
// passed: neither a thread busy with a command nor a database another program holds is waited for,
// and a line on standard error says the end was cut short, and whether what was captured had all
// been stored by then (a closing cut short after that, on a slow disk say, loses none of it).
// Declared before what it watches over, so that it goes last.
class TeardownDeadline {
 public:
  void arm(int status, std::chrono::milliseconds grace);
  // Said once everything captured is stored (or its failure reported, as a refused record's is).
  void capture_stored() { capture_stored_.store(true); }

 private:
  std::atomic<bool> capture_stored_{false};
  std::jthread watch_;  // stopped and joined when the deadline goes
};

}  // namespace norvanta::shell
