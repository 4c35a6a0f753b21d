#include "commands/arrival_line.hpp"

#include <utility>

namespace norvanta::commands {

ArrivalLine::Place ArrivalLine::take() {
  std::lock_guard lock(mutex_);
  return Place(*this, next_place_++);
}

void ArrivalLine::hand_over(Place place, std::move_only_function<void()> work) {
  place.line_ = nullptr;
  std::lock_guard lock(mutex_);
  ready_.emplace(place.number_, std::move(work));
  for (auto due = ready_.find(next_turn_); due != ready_.end(); due = ready_.find(next_turn_)) {
    auto turn = std::move(due->second);
    ready_.erase(due);
    ++next_turn_;
    turn();
  }
}

}  // namespace norvanta::commands
