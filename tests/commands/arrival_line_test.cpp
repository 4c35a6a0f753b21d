// The arrival line hands work over in the order its places were taken, whatever order it became
// ready in; a place given up passes its turn.

#include "commands/arrival_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace norvanta::commands {
namespace {

TEST(ArrivalLine, HandsWorkOverInArrivalOrder) {
  const struct {
    const char* name;
    std::vector<int> ready_order;  // the places (by arrival) in the order their work is handed over
    std::vector<int> given_up;     // places that go without work
    std::vector<int> expected;
  } cases[] = {
      {"ready in arrival order", {0, 1, 2}, {}, {0, 1, 2}},
      {"the last ready first", {2, 1, 0}, {}, {0, 1, 2}},
      {"the first ready last", {1, 2, 0}, {}, {0, 1, 2}},
      {"a place in the middle given up", {2, 0}, {1}, {0, 2}},
      {"the first place given up", {1, 2}, {0}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrivalLine line;
    std::vector<std::optional<ArrivalLine::Place>> places;
    for (int i = 0; i < 3; ++i) places.emplace_back(line.take());
    std::vector<int> ran;
    for (int given_up : c.given_up) places[static_cast<std::size_t>(given_up)].reset();
    for (int ready : c.ready_order) {
      line.hand_over(std::move(*places[static_cast<std::size_t>(ready)]), [&ran, ready] { ran.push_back(ready); });
    }
    EXPECT_EQ(ran, c.expected);
  }
}

TEST(ArrivalLine, WorkWaitsForAnEarlierPlaceStillBeingPrepared) {
  ArrivalLine line;
  auto first = line.take();
  auto second = line.take();
  std::vector<std::string> ran;
  line.hand_over(std::move(second), [&] { ran.push_back("second"); });
  EXPECT_TRUE(ran.empty());
  line.hand_over(std::move(first), [&] { ran.push_back("first"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // Later places go at once when nothing earlier waits.
  line.hand_over(line.take(), [&] { ran.push_back("third"); });
  EXPECT_EQ(ran.size(), 3u);
}

}  // namespace
}  // namespace norvanta::commands
