// The pace of letting waiting senders go: about the writer's rate, faster below half the room,
// slower above it, with no pile of allowance after a quiet spell.
#include "engine/release_pacing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvanta::engine {
namespace {

using namespace std::chrono_literals;
using Clock = ReleasePacing::Clock;

// Senders let go over `span` in 1 ms steps, each step letting go all that is due.
std::size_t let_go_over(ReleasePacing& pacing, Clock::time_point start, std::chrono::milliseconds span, double rate,
                        std::size_t unwritten, std::size_t room) {
  std::size_t total = 0;
  for (auto at = start; at <= start + span; at += 1ms) {
    const std::size_t due = pacing.due(at, rate, unwritten, room);
    pacing.went(due);
    total += due;
  }
  return total;
}

TEST(ReleasePacingTest, SendersGoAtTheWritersRateLeaningTowardsHalfTheRoom) {
  const struct {
    const char* name;
    std::size_t unwritten;
    std::size_t least, most;  // let go in 100 ms at 1,000 records a second, room for 200
  } cases[] = {
      {"backlog at half the room: the writer's rate", 100, 98, 102},
      {"empty backlog: half as fast again", 0, 148, 152},
      {"backlog at the room: half the rate", 200, 48, 52},
      {"backlog far past the room: still a quarter", 10'000, 23, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleasePacing pacing;
    const std::size_t went = let_go_over(pacing, Clock::now(), 100ms, 1000, c.unwritten, 200);
    EXPECT_GE(went, c.least);
    EXPECT_LE(went, c.most);
  }
}

TEST(ReleasePacingTest, AnUnmeasuredWriterIsNotPaced) {
  ReleasePacing pacing;
  EXPECT_EQ(pacing.due(Clock::now(), 0, 5, 10), std::numeric_limits<std::size_t>::max());
}

TEST(ReleasePacingTest, AllowanceUnusedInAQuietSpellDoesNotPileUp) {
  ReleasePacing pacing;
  const auto start = Clock::now();
  EXPECT_EQ(pacing.due(start, 1000, 100, 200), 0u);  // the first look only starts the clock
  // A second with nobody waiting would be a thousand senders at once; a few go.
  const std::size_t after_quiet = pacing.due(start + 1s, 1000, 100, 200);
  EXPECT_GE(after_quiet, 1u);
  EXPECT_LE(after_quiet, 4u);
  // A fast writer may let a couple of milliseconds' worth go at once.
  ReleasePacing fast;
  (void)fast.due(start, 10'000, 100, 200);
  EXPECT_EQ(fast.due(start + 1s, 10'000, 100, 200), 20u);
}

}  // namespace
}  // namespace norvanta::engine
