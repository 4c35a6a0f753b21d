// The traffic list through its indexes against the plain scan: on generated traffic full of case
// variants, non-ASCII text, LIKE wildcards, backslashes, quotes and NUL characters, every filter
// lists exactly the events, in exactly the order, that the straightforward query over the three
// joined tables lists. Also on a store made before the indexes existed and upgraded in place, and
// after inserts, replacements and deletions.

#include "traffic_listing_fixture.hpp"

namespace norvanta::storage {
namespace {

using namespace listing_testing;
using namespace std::string_literals;


// Whatever part of the store the URL index and the listing table cover (none of it, as right after
// capture; some; all of it), every filter lists what the plain scan lists.
TEST_F(TrafficListingIndexTest, EveryFilterListsWhatThePlainScanLists) {
  const struct {
    const char* name;
    std::int64_t rows_covered;
  } cases[] = {{"nothing covered", 0}, {"first half covered", 120}, {"everything covered", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TrafficDatabase t;
    const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
    add_events(t.db, sessions, 0, 240);
    t.exec("UPDATE traffic_events SET bookmarked = 1 WHERE rowid % 11 = 0");
    if (c.rows_covered > 0) catch_up(t.db, c.rows_covered);
    expect_listing_in_step(t.db);
    expect_same_as_scan(t.db, sessions);
  }
}

// A session whose other conditions leave many events gathers a free text's matches first and keeps
// those the session leaves; one that leaves few tests the text on each of them. Both list what the
// plain scan lists, newest and oldest first, from a page that starts inside the matches.
TEST_F(TrafficListingIndexTest, ASessionTextSearchListsTheSameWhicheverSideLeadsIt) {
  testing::TrafficDatabase t;
  const Uuid many = t.add_session("many");
  const Uuid few = t.add_session("few");
  add_events(t.db, {many}, 0, 10'100);
  add_events(t.db, {few}, 20'000, 400);
  catch_up(t.db, 10'000);  // the newest rows stay above the listing's mark
  for (const Uuid& session : {many, few}) {
    for (const char* search : {"checkout", "method:get checkout", "status:404 checkout"}) {
      for (const bool descending : {true, false}) {
        SCOPED_TRACE(std::string(session == many ? "many" : "few") + " '" + search + "'" +
                     (descending ? " newest first" : " oldest first"));
        const TrafficFilter filter = parse_traffic_search(search);
        const std::vector<std::string> expected = scan_ids(t.db, session, filter, descending);
        const Listed listed = list_ids(t.db, session, filter, descending, 3, 40);
        EXPECT_EQ(listed.total, expected.size());
        ASSERT_GT(expected.size(), 3u);
        const std::size_t end = std::min<std::size_t>(expected.size(), 43);
        EXPECT_EQ(listed.ids, std::vector<std::string>(expected.begin() + 3, expected.begin() + static_cast<long>(end)));
      }
    }
  }
}

// Rows the listing table covers follow every later change of what they copy: bookmarks, errors,
// protocols, an event saved again with another request and response or without one, deleted
// sessions, a row number used again after the newest rows were deleted, and clearing everything.
TEST_F(TrafficListingIndexTest, TheListingTableFollowsEveryChangeOfTheRowsItCovers) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two"), t.add_session("three")};
  add_events(t.db, sessions, 0, 90);
  catch_up(t.db, 1000);
  const auto first_event_of = [&](const Uuid& session) {
    auto page = query_traffic_events(t.db, session, {}, TrafficSortField::Timestamp, false, 0, 1);
    EXPECT_TRUE(page.has_value() && !page->events.empty());
    return page && !page->events.empty() ? page->events.front() : TrafficEvent{};
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"bookmarked", [&] { t.exec("UPDATE traffic_events SET bookmarked = 1 WHERE rowid % 5 = 0"); }},
      {"error states and protocols",
       [&] { t.exec("UPDATE traffic_events SET error_state = 'NONE', protocol = 'GRPC' WHERE rowid % 3 = 0"); }},
      {"saved again with another request and response",
       [&] {
         TrafficEvent event = first_event_of(sessions[0]);
         event.request.url = "http://other.test/renamed/checkout";
         event.request.host = "other.test";
         event.request.scheme = "http";
         event.request.method = "PATCH";
         event.request.content_type = "text/x_y%";
         event.response = make_event(sessions[0]).response;
         event.response->status_code = 418;
         event.response->content_type = "application/json";
         event.response->size_bytes = 4096;
         ASSERT_TRUE(save_traffic_event(t.db, event).has_value());
       }},
      {"saved again without a response",
       [&] {
         TrafficEvent event = first_event_of(sessions[1]);
         event.response.reset();
         event.error_state = ErrorState::TransportFailure;
         ASSERT_TRUE(save_traffic_event(t.db, event).has_value());
       }},
      {"a response changed in place", [&] { t.exec("UPDATE responses SET status_code = 503, total_ms = NULL WHERE rowid % 4 = 1"); }},
      {"bodies changed in place",
       [&] {
         t.exec("UPDATE responses SET body_kind = 'LOADED', body_bytes = CAST('changed NEEDLE' AS BLOB) "
                "WHERE rowid % 5 = 2");
         t.exec("UPDATE requests SET body_kind = 'UNAVAILABLE', body_bytes = NULL WHERE rowid % 3 = 1");
       }},
      {"a session deleted", [&] { ASSERT_TRUE(delete_session_by_id(t.db, sessions[2]).has_value()); }},
      {"a row number used again",
       [&] {
         t.exec("DELETE FROM traffic_events WHERE rowid IN (SELECT rowid FROM traffic_events ORDER BY rowid DESC LIMIT 5)");
         add_events(t.db, {sessions[0]}, 500, 3);
       }},
      {"stored above the mark, then half of it covered",
       [&] {
         add_events(t.db, {sessions[0], sessions[1]}, 600, 40);
         catch_up(t.db, 20);
       }},
      {"everything cleared", [&] { ASSERT_TRUE(delete_all_sessions(t.db).has_value()); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_listing_in_step(t.db);
    expect_same_as_scan(t.db, {sessions[0], sessions[1]});
  }
  EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM traffic_list"), 0);
  EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM traffic_list_sessions"), 0);
  // Every body was taken out of the body indexes with the text it was indexed with: a trigram of
  // each kind of body finds nothing.
  for (const std::string index : {"request_body_search", "response_body_search"}) {
    for (const char* trigram : {"hay", "edl", "nul", "bad", "ang", "cöd"}) {
      EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM " + index + " WHERE " + index + " MATCH '" + trigram + "'"),
                0)
          << index << " " << trigram;
    }
  }
}

// The rows a capture transaction writes itself, from the values it stored, are the rows the stored
// values give: every kind of generated event, and a session numbered by the transaction.
// Rows stored above the mark by someone else leave the transaction's rows to the catch-up steps.
TEST_F(TrafficListingIndexTest, ACaptureTransactionListsItsOwnRowsAsTheyAreStored) {
  testing::TrafficDatabase t;
  const std::vector<Uuid> sessions{t.add_session("one"), t.add_session("two")};
  add_events(t.db, sessions, 0, 30);
  catch_up(t.db, 1000);
  const auto capture = [&](const std::vector<Uuid>& into, int first, int count) {
    std::vector<TrafficEvent> events;
    for (int i = first; i < first + count; ++i) {
      events.push_back(generated_event(into[static_cast<std::size_t>(i) % into.size()], i));
    }
    auto connection = t.db.lock();
    ASSERT_TRUE(connection->in_write_transaction([&]() -> StorageResult<void> {
      TransactionListingRows listing;
      for (const auto& event : events) {
        auto rows = insert_new_traffic_event(*connection, event);
        if (!rows) return std::unexpected(rows.error());
        listing.add(event, *rows);
      }
      listing.write(*connection);
      return {};
    }));
  };
  const auto mark = [&] { return single_integer(t.db, "SELECT last_row FROM traffic_list_mark"); };
  const auto last_row = [&] { return single_integer(t.db, "SELECT MAX(rowid) FROM requests"); };

  capture({sessions[0], sessions[1], t.add_session("numbered by the capture")}, 100, 70);
  EXPECT_EQ(mark(), last_row());
  expect_listing_in_step(t.db);
  expect_same_as_scan(t.db, sessions);

  add_events(t.db, sessions, 300, 2);  // stored by someone else, above the mark
  const std::int64_t before = mark();
  capture(sessions, 400, 10);
  EXPECT_EQ(mark(), before);
  EXPECT_EQ(single_integer(t.db, "SELECT COUNT(*) FROM traffic_list WHERE request_row > " + std::to_string(before)), 0);
  expect_same_as_scan(t.db, sessions);
  catch_up(t.db, 1000);
  EXPECT_EQ(mark(), last_row());
  expect_listing_in_step(t.db);
}

// triggers keep them in step with later inserts, replacements and deletions (cascades included).
TEST_F(TrafficListingIndexTest, AnOlderStoreUpgradesInPlaceAndStaysInStep) {
  for (const std::size_t scripts : {8u, 9u, 10u}) {
    SCOPED_TRACE("written by the first " + std::to_string(scripts) + " scripts");
    norvanta::testing::TempDir dir;
    const auto path = dir.path() / "norvanta.sqlite3";
    std::vector<Uuid> sessions;
    {
      auto connection = Connection::open(path);
      ASSERT_TRUE(connection.has_value());
      const auto all = schema_migrations();
      ASSERT_GT(all.size(), scripts);
      ASSERT_TRUE(run_migrations(**connection, all.first(scripts)).has_value());
      SharedDatabase db(std::move(*connection));
      for (const char* name : {"one", "two", "three"}) {
        auto session = insert_session(db, name);
        ASSERT_TRUE(session.has_value());
        sessions.push_back(session->id);
      }
      add_events(db, sessions, 0, 150);
    }
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(run_migrations(**connection).has_value());
    SharedDatabase db(std::move(*connection));
    // A listing table older than the store's events left them above its mark.
    if (scripts < 10) {
      EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM traffic_list"), 150);
    }
    expect_listing_in_step(db);
    expect_same_as_scan(db, sessions);

    add_events(db, sessions, 150, 60);
    // Saving an event again replaces its URL.
    TrafficEvent replaced = generated_event(sessions[0], 3);
    {
      auto page = query_traffic_events(db, sessions[0], parse_traffic_search("checkout"), TrafficSortField::Timestamp,
                                       true, 0, 1);
      ASSERT_TRUE(page.has_value());
      ASSERT_FALSE(page->events.empty());
      replaced = page->events.front();
    }
    replaced.request.url = "https://api.example.com/renamed/ünïcödé";
    ASSERT_TRUE(save_traffic_event(db, replaced).has_value());
    ASSERT_TRUE(delete_session_by_id(db, sessions[1]).has_value());
    expect_listing_in_step(db);
    expect_same_as_scan(db, {sessions[0], sessions[2]});
    // Once the rows above its mark are indexed (the capture writer's work between batches), the
    // index holds one entry per stored request, no more: every generated URL starts with https.
    ASSERT_TRUE(index_urls_above_mark(*db.lock()).has_value());
    constexpr std::string_view kIndexedUrls =
        "SELECT COUNT(*) FROM request_url_search WHERE request_url_search MATCH '\"http\"'";
    EXPECT_EQ(single_integer(db, kIndexedUrls), single_integer(db, "SELECT COUNT(*) FROM requests"));
    // The bodies stored before the upgrade, and since, are indexed in the background the same way.
    ASSERT_TRUE(index_bodies_above_mark(*db.lock()).has_value());
    EXPECT_EQ(single_integer(db, "SELECT last_rowid FROM response_body_search_mark"),
              single_integer(db, "SELECT MAX(rowid) FROM responses"));
    expect_same_as_scan(db, {sessions[0], sessions[2]});

    ASSERT_TRUE(delete_all_sessions(db).has_value());
    EXPECT_EQ(single_integer(db, kIndexedUrls), 0);
    EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM response_body_search WHERE response_body_search MATCH 'edl'"), 0);
    EXPECT_EQ(single_integer(db, "SELECT COUNT(*) FROM traffic_list"), 0);
    EXPECT_EQ(list_ids(db, std::nullopt, parse_traffic_search("checkout"), true).total, 0u);
    auto connection_after = db.lock();
    EXPECT_TRUE(
        connection_after->execute("INSERT INTO request_url_search (request_url_search) VALUES ('integrity-check')")
            .has_value());
  }
}

// Rows stored after the last search are indexed by the next one; a row number used again after the
// newest row was deleted is indexed as it is stored.
TEST_F(TrafficListingIndexTest, RowsAfterTheLastSearchAndReusedRowsAreFound) {
  testing::TrafficDatabase t;
  const Uuid kept = t.add_session("kept");
  const Uuid dropped = t.add_session("dropped");
  add_events(t.db, {kept}, 0, 12);
  const auto found = [&](const char* word) {
    return list_ids(t.db, std::nullopt, parse_traffic_search(word), true).total;
  };
  EXPECT_EQ(found("checkout"), scan_ids(t.db, std::nullopt, parse_traffic_search("checkout"), true).size());
  t.save(make_event(dropped, "https://api.example.com/newest-then-gone"));
  EXPECT_EQ(found("newest-then"), 1u);
  ASSERT_TRUE(delete_session_by_id(t.db, dropped).has_value());
  EXPECT_EQ(found("newest-then"), 0u);
  t.save(make_event(kept, "https://api.example.com/stored-in-a-reused-row"));
  t.save(make_event(kept, "https://api.example.com/stored-above-the-mark"));
  EXPECT_EQ(found("reused-row"), 1u);
  EXPECT_EQ(found("above-the-mark"), 1u);
  expect_same_as_scan(t.db, {kept});
}

// A step of the body indexes covers many small bodies, but large ones a few at a time, so that the
// capture writer is never held back for long; the bodies are found either way.
TEST_F(TrafficListingIndexTest, LargeBodiesAreIndexedABoundedAmountAtATime) {
  testing::TrafficDatabase t;
  const Uuid session = t.add_session("bodies");
  for (int i = 0; i < 3; ++i) {
    TrafficEvent event = make_event(session, "https://api.example.com/large/" + std::to_string(i));
    event.response->body = Body::loaded(std::string(300'000, 'a') + "needle-" + std::to_string(i));
    t.save(event);
  }
  for (int i = 0; i < 5; ++i) t.save(make_event(session, "https://api.example.com/small/" + std::to_string(i)));
  const auto mark = [&] { return single_integer(t.db, "SELECT last_rowid FROM response_body_search_mark"); };
  const auto step = [&] {
    auto covered = index_bodies_above_mark_step(*t.db.lock(), 1'000);
    EXPECT_TRUE(covered.has_value());
    return covered.value_or(-1);
  };
  EXPECT_EQ(step(), 1'000);  // the text bound ended it: more remains
  EXPECT_EQ(mark(), 1);
  while (step() == 1'000) {
  }
  EXPECT_EQ(mark(), single_integer(t.db, "SELECT MAX(rowid) FROM responses"));
  TrafficFilter filter;
  filter.body_text = "needle-2";
  EXPECT_EQ(list_ids(t.db, std::nullopt, filter, true).total, 1u);
}

// A step that is asked to stop (records wait to be stored) commits what it has indexed after its
// current hundred rows, and the next step carries on from there; searches stay exact meanwhile.
TEST_F(TrafficListingIndexTest, IndexStepsStopAfterTheirCurrentHundredRowsWhenAsked) {
  testing::TrafficDatabase t;
  const Uuid session = t.add_session("steps");
  for (int i = 0; i < 250; ++i) {
    TrafficEvent event = make_event(session, "https://api.example.com/step/" + std::to_string(i));
    event.request.body = Body::loaded("request " + std::to_string(i));
    event.response->body = Body::loaded("response " + std::to_string(i));
    t.save(event);
  }
  const auto mark = [&](const std::string& table) {
    return single_integer(t.db, "SELECT last_rowid FROM " + table);
  };
  const auto hundredth_row = [&](const std::string& table) {
    return single_integer(t.db, "SELECT rowid FROM " + table + " ORDER BY rowid LIMIT 1 OFFSET 99");
  };
  const auto newest_row = [&](const std::string& table) {
    return single_integer(t.db, "SELECT MAX(rowid) FROM " + table);
  };
  const StopEarly stop_at_once = [] { return true; };

  auto urls = index_urls_above_mark_step(*t.db.lock(), 1'000, stop_at_once);
  ASSERT_TRUE(urls.has_value()) << urls.error().display();
  EXPECT_EQ(*urls, 100);
  EXPECT_EQ(mark("request_url_search_mark"), hundredth_row("requests"));

  // The request side stops after its first hundred and the response side waits for the next step.
  auto bodies = index_bodies_above_mark_step(*t.db.lock(), 1'000, stop_at_once);
  ASSERT_TRUE(bodies.has_value()) << bodies.error().display();
  EXPECT_EQ(*bodies, 100);
  EXPECT_EQ(mark("request_body_search_mark"), hundredth_row("requests"));
  EXPECT_EQ(mark("response_body_search_mark"), 0);

  for (const auto& [word, body_text] : {std::pair{"/step/42"s, false}, {"/step/242"s, false},
                                        {"request 42"s, true}, {"response 242"s, true}}) {
    TrafficFilter filter;
    (body_text ? filter.body_text : filter.free_text) = word;
    EXPECT_EQ(list_ids(t.db, std::nullopt, filter, true).total, 1u) << word;
  }

  auto rest = catch_up_listing_step(*t.db.lock(), 1'000);
  ASSERT_TRUE(rest.has_value()) << rest.error().display();
  EXPECT_EQ(*rest, 250);  // the response side's whole first step
  for (const std::string table : {"request_url_search_mark", "request_body_search_mark"}) {
    EXPECT_EQ(mark(table), newest_row("requests")) << table;
  }
  EXPECT_EQ(mark("response_body_search_mark"), newest_row("responses"));
}

// Rows above the listing table's mark are tested one by one by a listing, which leaves the mark
// where it is however many there are (it never indexes another writer's rows). Brought up to date
// in steps of 32 rows, as the capture writer's steps do, with a few rows left above: for filters
// and orders the indexes answer, the session lists the plain sort's events in its order, each once,
// across every step boundary.
TEST_F(TrafficListingIndexTest, ListingsAcrossStepBoundariesListEveryRowOnceAndLeaveTheMark) {
  testing::TrafficDatabase t;
  const Uuid large = t.add_session("large");
  const Uuid other = t.add_session("other");
  add_events(t.db, {large, other}, 0, 20);
  catch_up(t.db, 1'000);
  const auto mark = [&] { return single_integer(t.db, "SELECT last_row FROM traffic_list_mark"); };
  const auto last_row = [&] { return single_integer(t.db, "SELECT MAX(rowid) FROM requests"); };
  const auto list = [&](const TrafficFilter& filter, TrafficSortField sort) {
    return list_ids(t.db, large, filter, false, 0, 500, sort);
  };

  add_events(t.db, {large}, 20, 340);
  add_events(t.db, {other}, 360, 7);
  const std::int64_t before = mark();
  list({}, TrafficSortField::Timestamp);
  EXPECT_EQ(mark(), before);
  EXPECT_EQ(t.db.writer_turns()->listing_catch_ups(), 1u);  // the first catch_up only

  while (last_row() - mark() >= 32) catch_up(t.db, 32);
  ASSERT_GT(last_row(), mark());
  expect_listing_in_step(t.db);

  const struct {
    const char* search;
    TrafficSortField sort;
    const char* column;
  } cases[] = {
      {"", TrafficSortField::Timestamp, "req.timestamp"},
      {"status:404", TrafficSortField::Timestamp, "req.timestamp"},
      {"method:get", TrafficSortField::Host, "req.host"},
      {"checkout", TrafficSortField::Method, "req.method"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.search + "' by " + c.column);
    const TrafficFilter filter = parse_traffic_search(c.search);
    std::vector<std::string> expected;
    for (auto& row : scan_rows(t.db, large, filter, false, c.column, "req.rowid")) expected.push_back(std::move(row.id));
    ASSERT_GT(expected.size(), 32u);
    const Listed listed = list(filter, c.sort);
    EXPECT_EQ(listed.total, expected.size());
    EXPECT_EQ(listed.ids, expected);
  }
}

}  // namespace
}  // namespace norvanta::storage
