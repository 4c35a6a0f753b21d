#include "engine/release_pacing.hpp"

#include <algorithm>
#include <limits>

namespace norvanta::engine {
namespace {

// The most allowance kept for senders to come, so that a burst after a quiet spell stays small:
// a few records, or what a fast writer stores in a couple of milliseconds.
constexpr double kMostAllowance = 4;
constexpr double kMostAllowanceSeconds = 0.002;
// The pace at an empty backlog and at a full one, as shares of the writer's rate.
constexpr double kFastest = 1.5;
constexpr double kSlowest = 0.25;

}  // namespace

std::size_t ReleasePacing::due(Clock::time_point now, double records_per_second, std::size_t unwritten,
                               std::size_t room_share) {
  if (records_per_second <= 0) return std::numeric_limits<std::size_t>::max();
  const double seconds = last_ == Clock::time_point{} ? 0 : std::chrono::duration<double>(now - last_).count();
  last_ = now;
  const double target = std::max(1.0, static_cast<double>(room_share) / 2);
  const double lean = 1 + 0.5 * (target - static_cast<double>(unwritten)) / target;
  const double pace = records_per_second * std::clamp(lean, kSlowest, kFastest);
  allowance_ = std::min(allowance_ + pace * seconds, std::max(kMostAllowance, pace * kMostAllowanceSeconds));
  return static_cast<std::size_t>(allowance_);
}

void ReleasePacing::went(std::size_t count) { allowance_ = std::max(0.0, allowance_ - static_cast<double>(count)); }

}  // namespace norvanta::engine
