#include "shell/heap_release.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvanta::shell {
namespace {

// Each look gives the exchanges under way; `releases` marks the looks that release ('R').
struct Case {
  const char* name;
  std::vector<std::size_t> in_progress;
  std::string releases;
};

TEST(QuietAfterTraffic, ReleasesOncePerBurstAfterTwoQuietLooks) {
  const std::vector<Case> cases = {
      {"never any traffic", {0, 0, 0, 0}, "...."},
      {"a burst then quiet", {5, 0, 0, 0, 0}, "..R.."},
      {"traffic resumes before the second quiet look", {5, 0, 3, 0, 0}, "....R"},
      {"traffic that never pauses", {1, 2, 3, 4}, "...."},
      {"two bursts, two releases", {7, 0, 0, 1, 0, 0}, "..R..R"},
  };
  for (const Case& c : cases) {
    QuietAfterTraffic quiet(2);
    std::string seen;
    for (std::size_t in_progress : c.in_progress) seen += quiet.release_now(in_progress) ? 'R' : '.';
    EXPECT_EQ(seen, c.releases) << c.name;
  }
}

}  // namespace
}  // namespace norvanta::shell
