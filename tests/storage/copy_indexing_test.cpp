// A Duplicate lists and indexes the rows it writes in its own steps, as capture does, so that a
// listing during it or after it has nothing of the copy's to index: between two steps of a copy the
// listing table's mark is at the newest request row, a listing of another session lists exactly its
// events, one over every session leaves the unfinished copy out, and no writer has had to list rows
// that another left (the catch-ups counted on the file's writer turns). Capture batches written
// between the steps keep the mark contiguous; rows a writer left unlisted are listed by the copy's
// next step before it writes its own. Afterwards the listing table and the search indexes cover every
// row, and every filter lists what the plain scan lists.

#include "storage/listing_rows.hpp"
#include "storage/session_copy.hpp"
#include "traffic_listing_fixture.hpp"

#include <algorithm>
#include <utility>

namespace norvanta::storage {
namespace {

using namespace listing_testing;

// What is written between two steps of the copy.
enum class Between { Nothing, CaptureBatch, UnlistedRows };

class CopyIndexingTest : public TrafficListingIndexTest {
 protected:
  // The session's stored event ids, sorted.
  static std::vector<std::string> stored_ids(const SharedDatabase& db, const Uuid& session) {
    std::vector<std::string> ids;
    auto connection = db.lock();
    auto statement = connection->prepare("SELECT id FROM traffic_events WHERE session_id = ?1");
    EXPECT_TRUE(statement.has_value());
    if (!statement) return ids;
    statement->bind(1, session.to_string());
    while (statement->step().value_or(false)) ids.push_back(statement->column_text(0));
    std::ranges::sort(ids);
    return ids;
  }

  static std::vector<std::string> listed_ids(const SharedDatabase& db, const std::optional<Uuid>& session) {
    auto ids = list_ids(db, session, {}, false).ids;
    std::ranges::sort(ids);
    return ids;
  }

  // Stores `count` events in `session` as the capture writer does: one transaction on a connection
  // of its own, which writes the events' listing rows at its end.
  static void capture_batch(Connection& capture, const Uuid& session, int first, int count) {
    auto written = capture.in_write_transaction([&]() -> StorageResult<void> {
      TransactionListingRows listing;
      for (int i = first; i < first + count; ++i) {
        const TrafficEvent event = generated_event(session, i);
        auto rows = insert_new_traffic_event(capture, event);
        if (!rows) return std::unexpected(rows.error());
        listing.add(event, *rows);
      }
      listing.write(capture);
      return {};
    });
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
};

TEST_F(CopyIndexingTest, ACopyListsAndIndexesItsRowsInItsOwnStepsBesideOtherWriters) {
  const struct {
    const char* name;
    Between between;
    std::uint64_t catch_ups;  // steps that listed rows another writer left
    bool top_rows_deleted = false;  // the copy's first rows get numbers at or below the mark again
  } cases[] = {
      {"nothing written meanwhile", Between::Nothing, 0},
      {"capture batches between the steps", Between::CaptureBatch, 0},
      {"rows another writer left unlisted, once", Between::UnlistedRows, 1},
      {"row numbers a deletion freed at the top given again", Between::Nothing, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TrafficDatabase t;
    const Uuid source = t.add_session("source");
    const Uuid other = t.add_session("other");
    add_events(t.db, {source, other}, 0, 80);
    catch_up(t.db, 1'000);
    if (c.top_rows_deleted) {
      t.exec("DELETE FROM traffic_events WHERE id IN (SELECT traffic_event_id FROM requests ORDER BY rowid DESC LIMIT 20)");
    }
    auto capture = Connection::open(t.db.file_path());
    ASSERT_TRUE(capture.has_value()) << capture.error();
    (*capture)->share_writer_turns(t.db.writer_turns());
    const auto catch_ups = [&] { return t.db.writer_turns()->listing_catch_ups(); };
    const std::uint64_t catch_ups_before = catch_ups();
    const auto last_row = [&] { return single_integer(t.db, "SELECT MAX(rowid) FROM requests"); };
    const auto mark = [&] { return single_integer(t.db, "SELECT last_row FROM traffic_list_mark"); };

    int pauses = 0;
    int next_event = 1'000;
    bool left_unlisted = false;
    const StopEarly between_steps = [&] {
      ++pauses;
      // The first pause comes before the copy's session row is written, the second before its first
      // events; rows left unlisted at the third are listed by the step after it.
      if (!std::exchange(left_unlisted, false)) {
        EXPECT_EQ(mark(), std::max<std::int64_t>(last_row(), c.top_rows_deleted ? 80 : 0)) << "pause " << pauses;
      }
      EXPECT_EQ(listed_ids(t.db, other), stored_ids(t.db, other)) << "pause " << pauses;
      const std::size_t listed_sessions = stored_ids(t.db, source).size() + stored_ids(t.db, other).size();
      EXPECT_EQ(list_ids(t.db, std::nullopt, {}, false).total, listed_sessions) << "pause " << pauses;
      if (c.between == Between::CaptureBatch) capture_batch(**capture, other, next_event, 3);
      if (c.between == Between::UnlistedRows && pauses == 3) {
        add_events(t.db, {other}, next_event, 4);
        left_unlisted = true;
      }
      next_event += 10;
      return false;
    };
    auto copied = duplicate_session(t.db, source, "copy", between_steps, StepSize::fixed(7));
    ASSERT_TRUE(copied.has_value());
    EXPECT_GT(pauses, 5);

    EXPECT_EQ(catch_ups() - catch_ups_before, c.catch_ups);
    EXPECT_EQ(mark(), std::max<std::int64_t>(last_row(), c.top_rows_deleted ? 80 : 0));
    expect_listing_in_step(t.db);
    // The search indexes cover the copy's rows (a capture batch written before the last step is
    // capture's own to index).
    const auto copy_rows = [&](std::string_view table) {
      return single_integer(t.db, "SELECT MAX(x.rowid) FROM " + std::string(table) +
                                      " x JOIN traffic_events te ON te.id = x.traffic_event_id WHERE te.session_id = '" +
                                      copied->id.to_string() + "'");
    };
    EXPECT_GE(single_integer(t.db, "SELECT last_rowid FROM request_url_search_mark"), copy_rows("requests"));
    EXPECT_GE(single_integer(t.db, "SELECT last_rowid FROM request_body_search_mark"), copy_rows("requests"));
    EXPECT_GE(single_integer(t.db, "SELECT last_rowid FROM response_body_search_mark"), copy_rows("responses"));
    EXPECT_EQ(listed_ids(t.db, copied->id), stored_ids(t.db, copied->id));
    EXPECT_EQ(stored_ids(t.db, copied->id).size(), stored_ids(t.db, source).size());
    expect_same_as_scan(t.db, {source, other, copied->id}, true);
    EXPECT_EQ(catch_ups() - catch_ups_before, c.catch_ups);  // the listings above caught nothing up
  }
}

}  // namespace
}  // namespace norvanta::storage
