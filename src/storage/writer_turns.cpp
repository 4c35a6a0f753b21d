#include "storage/writer_turns.hpp"

#include <utility>

namespace norvanta::storage {

WriterTurns::Hold::Hold(WriterTurns& turns, Counter counter) : turns_(turns), count_(turns.count_of(counter)) {
  std::lock_guard lock(turns_.mutex_);
  ++count_;
}

WriterTurns::Hold::~Hold() {
  {
    std::lock_guard lock(turns_.mutex_);
    --count_;
  }
  turns_.changed_.notify_all();
}

WriterTurns::CaptureTurn::CaptureTurn(WriterTurns& turns) : turns_(turns) {
  std::lock_guard lock(turns_.mutex_);
  ++turns_.capture_wanting_;
}

WriterTurns::CaptureTurn::~CaptureTurn() {
  {
    std::lock_guard lock(turns_.mutex_);
    --turns_.capture_wanting_;
    ++turns_.capture_turns_;
  }
  turns_.changed_.notify_all();
}

WriterTurns::CaptureWaiting::CaptureWaiting(WriterTurns& turns) : turns_(turns) {
  std::lock_guard lock(turns_.mutex_);
  ++turns_.capture_wanting_;
}

WriterTurns::CaptureWaiting::~CaptureWaiting() {
  {
    std::lock_guard lock(turns_.mutex_);
    --turns_.capture_wanting_;
  }
  turns_.changed_.notify_all();
}

void WriterTurns::CaptureTurn::began() {
  std::lock_guard lock(turns_.mutex_);
  ++turns_.capture_began_;
}

int& WriterTurns::count_of(Counter counter) {
  switch (counter) {
    case Counter::waiting:
      return waiting_;
    case Counter::stepping:
      return stepping_;
    case Counter::stepped_work:
      return stepped_work_;
  }
  std::unreachable();
}

void WriterTurns::let_waiting_writers_in(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return waiting_ == 0 && stepping_ == 0; });
}

bool WriterTurns::writers_waiting() {
  std::lock_guard lock(mutex_);
  return waiting_ > 0;
}

bool WriterTurns::stepped_work_running() {
  std::lock_guard lock(mutex_);
  return stepped_work_ > 0;
}

void WriterTurns::step_ended(std::chrono::steady_clock::duration share, std::chrono::milliseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (capture_wanting_ == 0) return;
  owed_ = Owed{capture_began_, now + share, now + limit};
}

void WriterTurns::give_way() {
  // The capture writer begins its next transaction within this when it has more records.
  constexpr std::chrono::milliseconds kNextTurnGap{2};
  std::unique_lock lock(mutex_);
  const auto settled = [&] {
    owed_.reset();
    changed_.notify_all();
  };
  while (owed_) {
    const Owed owed = *owed_;
    const auto now = std::chrono::steady_clock::now();
    if (now >= owed.given_up) return settled();
    const auto had_one = [&] { return capture_began_ > owed.began_before && capture_turns_ >= capture_began_; };
    if (!had_one()) {
      changed_.wait_until(lock, owed.given_up, [&] { return !owed_ || had_one(); });
      continue;
    }
    if (now >= owed.share_ends) return settled();
    if (!changed_.wait_for(lock, kNextTurnGap, [&] { return !owed_ || capture_wanting_ > 0; })) return settled();
    if (!owed_) return;
    const std::uint64_t after = capture_turns_;
    changed_.wait_until(lock, owed.share_ends, [&] { return !owed_ || capture_turns_ > after; });
  }
}

bool WriterTurns::capture_owed() {
  std::lock_guard lock(mutex_);
  return owed_.has_value();
}

}  // namespace norvanta::storage
