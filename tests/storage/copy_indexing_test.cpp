// A Duplicate lists and indexes the rows it writes in its own steps, as capture does, so that a
// listing during it or after it has nothing of the copy's to index: between two steps of a copy the
// listing table's mark is at the newest request row, a listing of another session lists exactly its
// events, one over every session leaves the unfinished copy out, and no writer has had to list rows
// that another left (the catch-ups counted on the file's writer turns). Capture batches written
// between the steps keep the mark contiguous; rows a writer left unlisted are listed by the copy's
// next step before it writes its own. At every pause, each row the copy has written is in the listing
// table and found through the URL and body indexes. Afterwards the listing table and the search indexes cover every
// row, and every filter lists what the plain scan lists. A copy made after a deletion freed the newest
// row numbers brings the marks down to the newest rows in its first step, so that its rows, given
// those numbers again, are listed and indexed in its steps as any others, not one at a time by the
// triggers.

#include "storage/listing_rows.hpp"
#include "storage/session_copy.hpp"
#include "traffic_listing_fixture.hpp"

#include <algorithm>
#include <utility>
#include <vector>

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

  // What the copy being written has written so far: its request rows, and those of them that the
  // listing table lacks, or that its search index does not give for their URL or a loaded body (of
  // the request or its response) that the index can search. Read from the indexes themselves: a
  // search would first index what is above their marks, and so could not tell.
  struct CopiedRows {
    std::int64_t rows = 0;
    std::vector<std::string> missing;
  };
  static CopiedRows copied_rows(const SharedDatabase& db) {
    CopiedRows copied;
    auto connection = db.lock();
    auto rows = connection->prepare(
        "SELECT r.rowid, lower(CAST(r.url AS TEXT)), (SELECT COUNT(*) FROM traffic_list l WHERE l.request_row = r.rowid), "
        "CASE WHEN r.body_kind = 'LOADED' THEN CAST(r.body_bytes AS TEXT) END, "
        "p.rowid, CASE WHEN p.body_kind = 'LOADED' THEN CAST(p.body_bytes AS TEXT) END "
        "FROM sessions s JOIN traffic_events e ON e.session_id = s.id JOIN requests r ON r.traffic_event_id = e.id "
        "LEFT JOIN responses p ON p.traffic_event_id = e.id WHERE s.format = 'COPYING'");
    EXPECT_TRUE(rows.has_value());
    if (!rows) return copied;
    const auto found = [&](std::string_view index, const std::optional<std::string>& match, std::int64_t row) {
      if (!match) return true;  // text the index does not narrow: the search reads it itself
      auto statement = connection->prepare("SELECT COUNT(*) FROM " + std::string(index) + " WHERE " +
                                           std::string(index) + " MATCH ?1 AND rowid = ?2");
      EXPECT_TRUE(statement.has_value());
      if (!statement) return false;
      statement->bind(1, *match);
      statement->bind(2, row);
      return statement->step().value_or(false) && statement->column_int64(0) == 1;
    };
    while (rows->step().value_or(false)) {
      ++copied.rows;
      const std::int64_t request = rows->column_int64(0);
      const std::string name = "request row " + std::to_string(request);
      if (rows->column_int64(2) != 1) copied.missing.push_back(name + " not listed");
      const auto url = url_index_query(rows->column_text(1));
      if (!found("request_url_search", url ? std::optional(url->match) : std::nullopt, request)) {
        copied.missing.push_back(name + ": URL not indexed");
      }
      if (!rows->column_is_null(3) && !found("request_body_search", body_index_match(rows->column_text(3)), request)) {
        copied.missing.push_back(name + ": body not indexed");
      }
      if (!rows->column_is_null(5) &&
          !found("response_body_search", body_index_match(rows->column_text(5)), rows->column_int64(4))) {
        copied.missing.push_back(name + ": response body not indexed");
      }
    }
    return copied;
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
    // The search indexes' marks, each against its table's newest row.
    const auto search_marks_behind = [&] {
      return std::vector<std::int64_t>{
          single_integer(t.db, "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM requests) - last_rowid FROM request_url_search_mark"),
          single_integer(t.db, "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM requests) - last_rowid FROM request_body_search_mark"),
          single_integer(t.db, "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM responses) - last_rowid FROM response_body_search_mark")};
    };

    int pauses = 0;
    int pauses_midway = 0;  // with some of the copy's rows written, not all
    int next_event = 1'000;
    bool left_unlisted = false;
    const StopEarly between_steps = [&] {
      ++pauses;
      // The first pause comes before the copy's session row is written, the second before its first
      // events; rows left unlisted at the third are listed by the step after it.
      // The first two pauses come before the copy's first step of events: a mark a deletion left
      // above the newest row stays there until that step.
      const bool events_copied = pauses > 2;
      if (!std::exchange(left_unlisted, false)) {
        EXPECT_EQ(mark(), std::max<std::int64_t>(last_row(), c.top_rows_deleted && !events_copied ? 80 : 0))
            << "pause " << pauses;
      }
      if (c.between == Between::Nothing && events_copied) {
        EXPECT_EQ(search_marks_behind(), std::vector<std::int64_t>({0, 0, 0})) << "pause " << pauses;
      }
      EXPECT_EQ(listed_ids(t.db, other), stored_ids(t.db, other)) << "pause " << pauses;
      // Every row the copy has written so far is listed and indexed by the step that wrote it.
      const CopiedRows copied = copied_rows(t.db);
      EXPECT_EQ(copied.missing, std::vector<std::string>()) << "pause " << pauses;
      if (copied.rows > 0 && copied.rows < static_cast<std::int64_t>(stored_ids(t.db, source).size())) ++pauses_midway;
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
    EXPECT_GT(pauses_midway, 3);

    EXPECT_EQ(catch_ups() - catch_ups_before, c.catch_ups);
    EXPECT_EQ(mark(), last_row());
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

// Response bodies another writer left unindexed, each more text than a step of the copy may index of
// them (5 MiB): every step indexes one of them (one row at least) and still writes its
// own events, which stay above the marks until the backlog is gone (searches read such rows from
// the stored bodies); the step that reaches them indexes them with its own. Indexed in one step, a
// backlog under a full load of large bodies held the write lock for seconds.
TEST_F(CopyIndexingTest, BodiesOthersLeftUnindexedAreIndexedABudgetAStepWhileTheCopyGoesOn) {
  constexpr int kLargeBodies = 3;
  testing::TrafficDatabase t;
  const Uuid source = t.add_session("source");
  const Uuid other = t.add_session("other");
  add_events(t.db, {source}, 0, 60);
  catch_up(t.db, 1'000);
  auto capture = Connection::open(t.db.file_path());
  ASSERT_TRUE(capture.has_value()) << capture.error();
  auto written = (*capture)->in_write_transaction([&]() -> StorageResult<void> {
    TransactionListingRows listing;
    for (int i = 0; i < kLargeBodies; ++i) {
      TrafficEvent event = generated_event(other, 700 + i * 7);  // one with a response
      event.response->body = Body::loaded("large needle " + std::to_string(i) + std::string(5 * 1024 * 1024, 'x'));
      auto rows = insert_new_traffic_event(**capture, event);
      if (!rows) return std::unexpected(rows.error());
      listing.add(event, *rows);
    }
    listing.write(**capture);
    return {};
  });
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const std::int64_t first_large = single_integer(t.db, "SELECT MAX(rowid) FROM responses") - kLargeBodies + 1;
  const auto large_left = [&] {
    return single_integer(t.db, "SELECT COUNT(*) FROM responses WHERE rowid BETWEEN " + std::to_string(first_large) +
                                    " AND " + std::to_string(first_large + kLargeBodies - 1) +
                                    " AND rowid > (SELECT last_rowid FROM response_body_search_mark)");
  };

  int pauses = 0;
  std::vector<std::int64_t> left_at_steps;  // large bodies left unindexed after each step of events
  std::vector<std::int64_t> copied_at_steps;
  const StopEarly between_steps = [&] {
    if (++pauses <= 2) return false;  // the session row, then nothing copied yet
    left_at_steps.push_back(large_left());
    copied_at_steps.push_back(copied_rows(t.db).rows);
    // Those still above the mark are found by a search all the same.
    TrafficFilter large;
    large.body_text = "large needle";
    EXPECT_EQ(list_ids(t.db, other, large, false).total, static_cast<std::uint64_t>(kLargeBodies));
    return false;
  };
  auto copied = duplicate_session(t.db, source, "copy", between_steps, StepSize::fixed(7));
  ASSERT_TRUE(copied.has_value());
  ASSERT_GE(left_at_steps.size(), static_cast<std::size_t>(kLargeBodies + 1));
  for (std::size_t step = 0; step < left_at_steps.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step + 1));
    EXPECT_EQ(left_at_steps[step], std::max<std::int64_t>(0, kLargeBodies - 1 - static_cast<std::int64_t>(step)));
    if (step > 0 && copied_at_steps[step] > 0) {
      EXPECT_GT(copied_at_steps[step], copied_at_steps[step - 1]);
    }
  }
  EXPECT_GT(copied_at_steps.front(), 0);  // the copy wrote while the backlog lasted

  // The last steps found the backlog gone and indexed every row the copy wrote.
  const std::int64_t newest_response = single_integer(t.db, "SELECT MAX(rowid) FROM responses");
  EXPECT_EQ(single_integer(t.db, "SELECT last_rowid FROM response_body_search_mark"), newest_response);
  EXPECT_EQ(single_integer(t.db, "SELECT last_rowid FROM request_body_search_mark"),
            single_integer(t.db, "SELECT MAX(rowid) FROM requests"));
  expect_same_as_scan(t.db, {source, other, copied->id}, true);
}

}  // namespace
}  // namespace norvanta::storage
