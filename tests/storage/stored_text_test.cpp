// Stored text that is not UTF-8 (from another tool or an older capture) still lists and opens.

#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_test_db.hpp"

#include <gtest/gtest.h>

namespace norvanta::storage {
namespace {

using testing::make_event;
using testing::TrafficDatabase;

TEST(StoredText, ARowWithBytesThatAreNotUtf8NeverShortensAPage) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  std::vector<Uuid> ids;
  for (int i = 0; i < 3; ++i) {
    auto event = make_event(session, "https://api.example.com/" + std::to_string(i));
    ids.push_back(event.id);
    t.save(event);
  }
  t.exec("UPDATE requests SET url = CAST(X'68747470733A2F2F782F636166E9' AS TEXT) WHERE traffic_event_id = ?1",
         [&](Statement& s) { s.bind(1, ids[1].to_string()); });

  auto page = query_traffic_events(t.db, session, {}, TrafficSortField::Timestamp, true, 0, 3);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->total, 3u);
  ASSERT_EQ(page->events.size(), 3u);
  auto loaded = load_traffic_event(t.db, ids[1]);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->request.url, "https://x/caf\xEF\xBF\xBD");
}

}  // namespace
}  // namespace norvanta::storage
