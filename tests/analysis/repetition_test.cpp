#include "analysis/repetition.hpp"
#include "analytics_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvanta::analysis {
namespace {

using testing::AnalyticsDatabase;
using testing::at_second;

class RepetitionTest : public ::testing::Test {
 protected:
  AnalyticsDatabase store;
  Uuid session = store.add_session();
  AnalyticsQuery in_session{session, {}, {}};
};

TEST_F(RepetitionTest, RetryRunsJoinGapsUpToTheWindow) {
  struct Case {
    std::vector<std::string> times;
    std::uint32_t window;
    std::vector<std::size_t> run_sizes;
  } cases[] = {
      {{at_second(0), at_second(1), at_second(2)}, 1, {3}},
      {{at_second(0), at_second(2), at_second(5)}, 2, {2}},
      {{at_second(0), at_second(2), at_second(4, ".001")}, 2, {2}},
      {{at_second(0), at_second(1), at_second(2, ".5")}, 0, {2}},  // 0 counts as 1 second
      {{at_second(0), at_second(10), at_second(11), at_second(30), at_second(31)}, 1, {2, 2}},
      {{at_second(0)}, 5, {}},
  };
  for (const auto& c : cases) {
    AnalyticsDatabase fresh;
    const Uuid s = fresh.add_session();
    int n = 0;
    for (const auto& t : c.times) fresh.add(s, {.url = "https://a.test/api/users/" + std::to_string(7 + n++), .timestamp = t});
    auto groups = retry_groups(fresh.db, AnalyticsQuery{s, {}, {}}, c.window, 100);
    ASSERT_TRUE(groups);
    std::vector<std::size_t> sizes;
    for (const auto& g : *groups) {
      EXPECT_EQ(g.normalized_path, "/api/users/:id");
      EXPECT_TRUE(std::is_sorted(g.occurrences.begin(), g.occurrences.end(),
                                 [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; }));
      sizes.push_back(g.occurrences.size());
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.run_sizes) << c.times.size() << " requests, window " << c.window;
  }
}

TEST_F(RepetitionTest, RetriesKeepMethodCaseApartAndDuplicatesCompareExactly) {
  store.add(session, {.method = "GET", .url = "https://a.test/x", .timestamp = at_second(0)});
  store.add(session, {.method = "get", .url = "https://a.test/x", .timestamp = at_second(0, ".5")});
  auto retries = retry_groups(store.db, in_session, 5, 100);
  ASSERT_TRUE(retries);
  EXPECT_TRUE(retries->empty());

  AnalyticsDatabase fresh;
  const Uuid s = fresh.add_session();
  for (int i = 0; i < 5; ++i) fresh.add(s, {.method = "POST", .url = "https://a.test/o?v=1"});
  for (int i = 0; i < 2; ++i) fresh.add(s, {.method = "POST", .url = "https://a.test/o?v=2"});
  fresh.add(s, {.method = "POST", .url = "https://a.test/o?v=2&"});
  for (int i = 0; i < 120; ++i) fresh.add(s, {.url = "https://a.test/poll"});
  auto duplicates = duplicate_groups(fresh.db, AnalyticsQuery{s, {}, {}}, 10);
  ASSERT_TRUE(duplicates);
  ASSERT_EQ(duplicates->size(), 3u);
  EXPECT_EQ((*duplicates)[0].count, 120u);
  EXPECT_EQ((*duplicates)[0].occurrence_ids.size(), 50u);
  EXPECT_EQ((*duplicates)[1].url, "https://a.test/o?v=1");
  EXPECT_EQ((*duplicates)[1].count, 5u);
  EXPECT_EQ((*duplicates)[2].count, 2u);
  auto largest = duplicate_groups(fresh.db, AnalyticsQuery{s, {}, {}}, 0);
  ASSERT_TRUE(largest);
  ASSERT_EQ(largest->size(), 1u);
  EXPECT_EQ((*largest)[0].count, 120u);
}

TEST_F(RepetitionTest, UnreadableRowsAreSkippedButAFailingScanFailsTheCall) {
  for (int i = 0; i < 60; ++i) store.add(session, {.url = "https://a.test/same", .timestamp = at_second(i)});
  store.exec("UPDATE requests SET method = CAST('GET' AS BLOB) WHERE timestamp = ?1",
             [](storage::Statement& s) { s.bind(1, at_second(0)); });
  auto duplicates = duplicate_groups(store.db, in_session, 10);
  ASSERT_TRUE(duplicates);
  ASSERT_EQ(duplicates->size(), 1u);
  EXPECT_EQ((*duplicates)[0].count, 59u);
  auto retries = retry_groups(store.db, in_session, 1, 10);
  ASSERT_TRUE(retries);
  ASSERT_EQ(retries->size(), 1u);
  EXPECT_EQ((*retries)[0].occurrences.size(), 59u);

  for (bool retry : {true, false}) {
    store.fail_after(600);
    const bool failed = retry ? !retry_groups(store.db, in_session, 1, 10) : !duplicate_groups(store.db, in_session, 10);
    store.stop_failing();
    EXPECT_TRUE(failed) << (retry ? "retries" : "duplicates") << " passed off a shortened scan";
  }
}

}  // namespace
}  // namespace norvanta::analysis
