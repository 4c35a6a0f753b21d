#include "storage/session_upkeep.hpp"

#include "storage/session_removal.hpp"

#include <utility>

namespace norvanta::storage {

SessionUpkeep::SessionUpkeep(SharedDatabase database, StopEarly stop)
    : database_(std::move(database)), stop_(std::move(stop)) {
  (void)mark_unfinished_copies_deleted(database_);
  // Only what is marked now, or when asked: a read that fails is tried again at the next request.
  auto marked = unlisted_sessions(database_);
  removal_wanted_ = marked && !marked->empty();
  thread_ = std::thread([this] { run(); });
}

SessionUpkeep::~SessionUpkeep() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SessionUpkeep::remove_marked() {
  {
    std::lock_guard lock(mutex_);
    removal_wanted_ = true;
  }
  changed_.notify_all();
}

bool SessionUpkeep::stopping() const {
  {
    std::lock_guard lock(mutex_);
    if (ending_) return true;
  }
  return stop_ && stop_();
}

void SessionUpkeep::run() {
  const StopEarly stop = [this] { return stopping(); };
  while (true) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return removal_wanted_ || ending_; });
      if (ending_) return;
      removal_wanted_ = false;
    }
    // A failed read or step is tried again at the next request, or by the next start.
    if (auto marked = unlisted_sessions(database_)) {
      auto removed = remove_sessions_in_steps(database_, *marked, stop);
      if (removed && *removed && !marked->empty()) remove_marked();  // sessions marked meanwhile
    }
    if (stop()) return;
  }
}

}  // namespace norvanta::storage
