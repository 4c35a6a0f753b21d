#pragma once
// The pace at which senders waiting for room in the capture writer are let go. Letting one go for
// each record the writer wrote made every waiting sender wait out each commit and index step of the
// writer, a pause of up to several milliseconds in which it writes nothing: under a saturating load
// that was the latency tail. Senders are let go instead at about the writer's measured rate, evenly
// over time, and the records it has not written yet absorb its pauses. The pace leans towards
// keeping that backlog at half the room it may fill: below, senders go faster (up to half as fast
// again), above, slower; the bound on what is uncommitted stays the caller's to keep.

#include <chrono>
#include <cstddef>

namespace norvanta::engine {

class ReleasePacing {
 public:
  using Clock = std::chrono::steady_clock;

  // How many senders may go at `now`, given the writer's rate in records per second (0: not
  // measured yet, and nothing is paced), the records not yet written and the room they may fill.
  // Allowance left unused while nobody waits does not pile up beyond a few records.
  std::size_t due(Clock::time_point now, double records_per_second, std::size_t unwritten, std::size_t room_share);
  // `count` of what was due went.
  void went(std::size_t count);

 private:
  double allowance_ = 0;
  Clock::time_point last_{};
};

}  // namespace norvanta::engine
