#pragma once
// Hands work over in the order it came, each piece once it is ready: a place is taken when the work
// comes, and what is handed over at a place runs only after every earlier place has been handed
// over (or given up), whatever order they became ready in. The prepared writes that change records
// an earlier one may change go on the write queue through it, so that the last save wins.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

namespace norvanta::commands {

class ArrivalLine {
 public:
  // A place in the line; one that goes without being handed over gives its turn up.
  class Place {
   public:
    Place(ArrivalLine& line, std::uint64_t number) : line_(&line), number_(number) {}
    Place(Place&& other) noexcept : line_(std::exchange(other.line_, nullptr)), number_(other.number_) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (line_ != nullptr) line_->hand_over(std::move(*this), [] {});
    }

   private:
    friend class ArrivalLine;
    ArrivalLine* line_;
    std::uint64_t number_;
  };

  Place take();
  // Runs `work` (which must be short: it hands the work on) once every earlier place has been handed
  // over, on the thread that hands the last of them over. Work runs one at a time, in place order.
  void hand_over(Place place, std::move_only_function<void()> work);

 private:
  std::mutex mutex_;  // guards everything below, and is held while the work of a turn runs
  std::uint64_t next_place_ = 0;
  std::uint64_t next_turn_ = 0;
  std::map<std::uint64_t, std::move_only_function<void()>> ready_;  // handed over before their turn
};

}  // namespace norvanta::commands
