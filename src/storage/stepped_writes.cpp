#include "storage/stepped_writes.hpp"

#include <algorithm>

namespace norvanta::storage {
namespace {

// The capture writer's transactions end within milliseconds; this only bounds a wait for one
// that never comes.
constexpr std::chrono::milliseconds kGiveWayLimit{1000};

}  // namespace

void StepSize::took(std::chrono::steady_clock::duration time) {
  const auto target = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStepTarget);
  if (time * 2 < target) {
    size_ = std::min(largest_, size_ * 2);
  } else if (time > target) {
    const double share = std::chrono::duration<double>(target) / std::chrono::duration<double>(time);
    size_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(size_) * share));
  }
}

StorageResult<bool> repeat_in_steps(const SharedDatabase& database, const WriteStep& step, StepSize size,
                                    const StopEarly& stop) {
  const auto turns = database.writer_turns();
  while (true) {
    if (stop && stop()) return false;
    const auto started = std::chrono::steady_clock::now();
    StorageResult<bool> more = false;
    {
      auto connection = database.lock();
      more = step(*connection, size.next());
    }
    if (!more || !*more) return more ? StorageResult<bool>(true) : more;
    size.took(std::chrono::steady_clock::now() - started);
    turns->give_way(kGiveWayLimit);
  }
}

StorageResult<bool> write_in_steps(const SharedDatabase& database, const WriteStep& step, StepSize size,
                                   const StopEarly& stop) {
  return repeat_in_steps(
      database,
      [&](Connection& connection, std::int64_t units) -> StorageResult<bool> {
        bool more = false;
        auto done = connection.in_write_step([&]() -> StorageResult<void> {
          auto stepped = step(connection, units);
          if (!stepped) return std::unexpected(stepped.error());
          more = *stepped;
          return {};
        });
        if (!done) return std::unexpected(done.error());
        return more;
      },
      size, stop);
}

}  // namespace norvanta::storage
