#pragma once
// Work on a whole session (a copy, a deletion, an import) written as a series of short
// transactions instead of one: one transaction over a large
// session held the write lock for seconds, so the capture writer could not commit and every proxied
// connection waited for room. Each step holds the lock, and the shared connection, for about
// `kStepTarget`; its size follows the time the steps before it took. Between two steps the capture
// writer has its turn (writer_turns.hpp) and the other commands theirs.

#include "storage/database.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace norvanta::storage {

// The time one step aims at.
inline constexpr std::chrono::milliseconds kStepTarget{50};
// The time a step of work that lists and indexes the rows it writes (a copy, an import) aims at.
// Its rows land at scattered places of the listing's and the search indexes' trees (by size, by
// duration, by URL), each place a page written at the commit: in steps of 50 ms that was about four
// pages an event and made a copy twice as slow as copying and indexing afterwards in bulk. Longer
// steps share those pages among more events; the capture writer's turn after each grows with it,
// so that capture keeps its share.
inline constexpr std::chrono::milliseconds kIndexedStepTarget{150};

// One step, run inside its own write transaction: does the work of at most `size` units (events,
// rows) and says whether more remains. A failure rolls the step back.
using WriteStep = std::function<StorageResult<bool>(Connection& connection, std::int64_t size)>;

// The number of units the next step takes: doubled while steps take under half the target,
// scaled down when one takes longer, never under 1 nor over `largest`.
class StepSize {
 public:
  StepSize(std::int64_t first, std::int64_t largest, std::chrono::milliseconds target = kStepTarget)
      : size_(first), largest_(largest), target_(target) {}
  // Steps of `size` units whatever their time (for measuring them).
  static StepSize fixed(std::int64_t size) {
    StepSize steps(size, size);
    steps.fixed_ = true;
    return steps;
  }
  std::int64_t next() const { return size_; }
  void took(std::chrono::steady_clock::duration time);

 private:
  std::int64_t size_;
  std::int64_t largest_;
  std::chrono::milliseconds target_;
  bool fixed_ = false;
};

// Runs `step` until it says nothing remains (true) or `stop` asks to stop between two steps
// (false), each step in a write transaction of its own under the shared connection's lock. A step
// that finds the database busy waits its turn and goes on: a busy database never fails the work.
StorageResult<bool> write_in_steps(const SharedDatabase& database, const WriteStep& step, StepSize size,
                                   const StopEarly& stop = {});

// One short write (a mark) that may meet another program's write lock: it waits for the lock within
// the busy timeout, as every write does, but in short tries with the shared connection free between
// them, so that the commands reading through it are not held up meanwhile. After the busy timeout
// the database's own "busy" error.
StorageResult<void> write_within_busy_timeout(const SharedDatabase& database,
                                              const std::function<StorageResult<void>(Connection&)>& write);

// The same for steps that write in transactions of their own (each of them short).
StorageResult<bool> repeat_in_steps(const SharedDatabase& database, const WriteStep& step, StepSize size,
                                    const StopEarly& stop = {});

}  // namespace norvanta::storage
