// The search indexes merged a few pages at a time: after every indexing step, and then in steps
// until nothing is left to merge. Indexing in many small steps must neither pile up segments (each
// search reads every segment) nor lose a word.

#include "storage/search_index_merging.hpp"

#include "storage/traffic_listing_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvanta::storage {
namespace {

using listing_testing::list_ids;
using listing_testing::single_integer;

constexpr int kSteps = 60;
constexpr int kRowsPerStep = 20;

std::int64_t segments(const SharedDatabase& db, const std::string& index) {
  return single_integer(db, "SELECT COUNT(DISTINCT segid) FROM " + index + "_idx");
}

std::uint64_t found(const SharedDatabase& db, const std::string& url_word, const std::string& body_word) {
  TrafficFilter filter;
  if (!url_word.empty()) filter.free_text = url_word;
  if (!body_word.empty()) filter.body_text = body_word;
  return list_ids(db, std::nullopt, filter, true).total;
}

TEST(SearchIndexMerging, SmallStepsKeepTheSegmentsFewAndEveryWordFound) {
  testing::TrafficDatabase t;
  ASSERT_TRUE(merge_search_indexes_in_steps(*t.db.lock()).has_value());
  const Uuid session = t.add_session("steps");
  for (int step = 0; step < kSteps; ++step) {
    for (int row = 0; row < kRowsPerStep; ++row) {
      const std::string n = std::to_string(step * kRowsPerStep + row);
      TrafficEvent event = testing::make_event(session, "https://api.example.com/item-" + n + "/detail");
      event.request.body = Body::loaded("request body " + n + "-sent");
      event.response->body = Body::loaded("response body " + n + "-received");
      t.save(event);
    }
    auto connection = t.db.lock();
    ASSERT_TRUE(index_urls_above_mark_step(*connection, kRowsPerStep).has_value());
    ASSERT_TRUE(index_bodies_above_mark_step(*connection, kRowsPerStep).has_value());
  }

  // Unmerged, a segment per step would pile up until the index merges a whole level at 16 of them
  // (the stall this avoids); the merges after each step keep few.
  for (const std::string index : {"request_url_search", "request_body_search", "response_body_search"}) {
    EXPECT_LT(segments(t.db, index), 10) << index;
  }
  const auto before_merging = segments(t.db, "request_url_search");
  int merge_steps = 0;
  while (true) {
    auto merged = merge_search_indexes_step(*t.db.lock(), 64);
    ASSERT_TRUE(merged.has_value()) << merged.error().display();
    if (!*merged) break;
    ASSERT_LT(++merge_steps, 100) << "merging never ends";
  }
  EXPECT_LE(segments(t.db, "request_url_search"), before_merging);

  const struct {
    std::string url_word, body_word;
    std::uint64_t expected;
  } searches[] = {
      {"item-0/", "", 1},
      {"item-617/", "", 1},
      {"item-1199/", "", 1},
      {"/detail", "", kSteps * kRowsPerStep},
      {"", "body 345-sent", 1},
      {"", "body 1199-received", 1},
      {"", "-received", kSteps * kRowsPerStep},
      {"item-1200/", "", 0},
  };
  for (const auto& search : searches) {
    EXPECT_EQ(found(t.db, search.url_word, search.body_word), search.expected)
        << search.url_word << " / " << search.body_word;
  }
}

}  // namespace
}  // namespace norvanta::storage
