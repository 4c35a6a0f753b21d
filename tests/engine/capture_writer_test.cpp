#include "capture_writer_support.hpp"
#include "storage/session_repository.hpp"

namespace norvanta::engine {
namespace {

using namespace capture_writer_testing;

TEST(CaptureWriterTest, ARefusedRecordInABatchIsRolledBackAloneAndReported) {
  const struct {
    const char* name;
    const char* trigger;  // installed before the batch; refuses the bad exchange's response row
    bool missing_session;
    const char* error;
  } cases[] = {
      {"its session is gone", nullptr, true, "FOREIGN KEY constraint failed"},
      {"refused after its event, request and header rows",
       "CREATE TRIGGER refuse BEFORE INSERT ON responses WHEN NEW.status_text = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'response refused'); END",
       false, "response refused"},
      {"a refusal that ends the whole transaction",
       "CREATE TRIGGER refuse BEFORE INSERT ON responses WHEN NEW.status_text = 'bad' "
       "BEGIN SELECT RAISE(ROLLBACK, 'transaction refused'); END",
       false, "transaction refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    if (c.trigger) t.exec(c.trigger);
    FinishedExchange good1 = exchange(session);
    FinishedExchange bad = exchange(c.missing_session ? Uuid::random_v4() : session, "bad");
    FinishedExchange good2 = exchange(session);
    const Uuid ids[] = {good1.event.id, bad.event.id, good2.event.id};
    const Uuid live = Uuid::random_v4();
    const Uuid orphan = Uuid::random_v4();

    CaptureWriter writer(t.db);
    ::testing::internal::CaptureStderr();
    {
      std::optional<WriterHeldBack> held;
      hold_writer_in_its_transaction(writer, t, held);
      writer.submit(std::move(good1));
      writer.submit(std::move(bad));
      writer.submit(std::move(good2));
      writer.submit(opened(live, ids[0]));
      writer.submit(opened(orphan, ids[1]));
      writer.submit(message(live, 5));
      writer.submit(message(orphan, 7));
    }
    writer.flush();
    const std::string output = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(output, "Norvanta: failed to persist traffic event " + ids[1].to_string() + ": database error: " +
                          c.error +
                          "\n"
                          "Norvanta: failed to persist WebSocket connection " + orphan.to_string() +
                          ": database error: FOREIGN KEY constraint failed\n"
                          "Norvanta: failed to persist WebSocket message on connection " + orphan.to_string() +
                          ": database error: FOREIGN KEY constraint failed\n");
    EXPECT_EQ(rows_of(t, ids[0]), 4);
    EXPECT_EQ(rows_of(t, ids[1]), 0);
    EXPECT_EQ(rows_of(t, ids[2]), 4);
    EXPECT_EQ(request_count(t, session), 2);
    EXPECT_EQ(t.count("SELECT size_bytes FROM sessions WHERE id = '" + session.to_string() + "'"), 22);
    auto connection = storage::load_ws_connection(t.db, live);
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->message_count, 1u);
    EXPECT_EQ(connection->bytes_sent, 5u);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM websocket_connections"), 1);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM websocket_messages"), 1);
    // The kept exchanges, and only they, are listed as they are stored.
    EXPECT_TRUE(eventually([&] { return t.count("SELECT last_row FROM traffic_list_mark") == 2; }));
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM (SELECT * FROM traffic_list EXCEPT SELECT * FROM traffic_list_rows)"), 0);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM (SELECT * FROM traffic_list_rows EXCEPT SELECT * FROM traffic_list)"), 0);
  }
}

TEST(CaptureWriterTest, AnExchangeWhoseIdIsTakenIsRefusedAndReportedNotReplaced) {
  const struct {
    const char* name;
    bool first_written_before;  // otherwise both come in one batch
  } cases[] = {{"stored by an earlier batch", true}, {"earlier in the same batch", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    FinishedExchange first = exchange(session);
    FinishedExchange taken = exchange(session, "second");
    taken.event.id = first.event.id;
    const Uuid id = first.event.id;

    CaptureWriter writer(t.db);
    ::testing::internal::CaptureStderr();
    if (c.first_written_before) {
      writer.submit(std::move(first));
      writer.flush();
      writer.submit(std::move(taken));
    } else {
      std::optional<WriterHeldBack> held;
      hold_writer_in_its_transaction(writer, t, held);
      writer.submit(std::move(first));
      writer.submit(std::move(taken));
    }
    writer.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Norvanta: failed to persist traffic event " + id.to_string() +
                  ": database error: UNIQUE constraint failed: traffic_events.id\n");
    EXPECT_EQ(rows_of(t, id), 4);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM responses WHERE status_text = 'OK'"), 1);
    EXPECT_EQ(request_count(t, session), 1);
  }
}

// The listing rows a capture transaction writes are a convenience: when they cannot be written
// the exchanges are still stored and counted, silently, and the listing finds them as stored rows.
TEST(CaptureWriterTest, ListingRowsThatCannotBeWrittenLoseNoExchange) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  t.exec("CREATE TRIGGER refuse_listing BEFORE INSERT ON traffic_list BEGIN SELECT RAISE(ABORT, 'no listing'); END");
  CaptureWriter writer(t.db);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) writer.submit(exchange(session));
  writer.flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 5);
  EXPECT_EQ(request_count(t, session), 5);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_list"), 0);
  EXPECT_EQ(t.count("SELECT last_row FROM traffic_list_mark"), 0);
  auto listed = storage::query_traffic_events(t.db, session, {}, storage::TrafficSortField::Timestamp, true, 0, 100);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(listed->total, 5u);
}

TEST(CaptureWriterTest, FlushWaitsForEverythingSubmittedBeforeIt) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  writer.flush();  // nothing submitted: returns at once

  std::future<void> flushed;
  {
    WriterHeldBack held(t);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) writer.submit(exchange(session));
      });
    }
    producers.clear();  // joined: all 200 are submitted
    flushed = std::async(std::launch::async, [&] { writer.flush(); });
    // Nothing can be written while the write lock is held here.
    EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  }
  flushed.get();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 200);
  EXPECT_EQ(request_count(t, session), 200);
}

TEST(CaptureWriterTest, FlushWaitsForWhatCameBeforeItThoughLaterRecordsAreStoredFirst) {
  // The exchanges the writer takes together are stored in the order of their ids, here one per
  // transaction. Those submitted after the flush began all have lower ids than the one it waits
  // for, so they are committed first: the flush must wait for that one all the same, and a reader
  // must find it as soon as the flush returns.
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {.max_records = 1});
  const Uuid last_by_id = *Uuid::parse("ffffffff-ffff-4fff-bfff-ffffffffffff");
  FinishedExchange flushed_one = exchange(session);
  flushed_one.event.id = last_by_id;
  std::future<bool> stored_at_flush;
  {
    std::optional<WriterHeldBack> held;
    hold_writer_in_its_transaction(writer, t, held);
    writer.submit(std::move(flushed_one));
    stored_at_flush = std::async(std::launch::async, [&] {
      writer.flush();
      return storage::load_traffic_event(t.db, last_by_id).has_value();
    });
    // Nothing can be stored while the write lock is held here; meanwhile the flush begins.
    EXPECT_EQ(stored_at_flush.wait_for(50ms), std::future_status::timeout);
    for (int i = 0; i < 100; ++i) writer.submit(exchange(session));
  }
  EXPECT_TRUE(stored_at_flush.get());
}

TEST(CaptureWriterTest, RecordsThatComeWhileATransactionIsOpenJoinItUntilItsIntervalEnds) {
  // Under a light load each record would otherwise get a commit of its own. The transaction waits
  // for more only within its interval, and a flush ends the wait at once.
  TrafficDatabase t;
  const Uuid session = t.add_session();
  {
    CaptureWriter writer(t.db, {.commit_interval = 1h});
    writer.submit(exchange(session));
    ASSERT_TRUE(eventually([&] { return writer.queued_records() == 0; }));  // taken into a transaction
    writer.submit(exchange(session));
    auto flushed = std::async(std::launch::async, [&] { writer.flush(); });
    ASSERT_EQ(flushed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(writer.commits(), 1u);
    EXPECT_EQ(request_count(t, session), 2);
  }
  {
    CaptureWriter writer(t.db, {.commit_interval = 20ms});
    writer.submit(exchange(session));
    EXPECT_TRUE(eventually([&] { return writer.commits() == 1; }));  // no flush, nothing else comes
    EXPECT_EQ(request_count(t, session), 3);
  }
}

// What the writer stored is added to the URL index and the listing table once nothing waits to be
// written, in more than one step, so that listing never has to index it.
TEST(CaptureWriterTest, WhatItStoredJoinsTheListingIndexesOnceNothingWaits) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  constexpr int kExchanges = 2'500;  // more than one catch-up step
  for (int i = 0; i < kExchanges; ++i) writer.submit(exchange(session));
  writer.flush();
  EXPECT_TRUE(eventually([&] {
    return t.count("SELECT last_row FROM traffic_list_mark") == kExchanges &&
           t.count("SELECT last_rowid FROM request_url_search_mark") == kExchanges;
  }));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_list"), kExchanges);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM request_url_search WHERE request_url_search MATCH '\"api.example\"'"),
            kExchanges);
}

// While work on a whole session goes on in steps, the writer's transactions are its records' alone:
// an index step would wait for the lock behind a step of that work as a record does, and each
// record then waited through several. What it stored is indexed once that work has ended.
TEST(CaptureWriterTest, ItsIndexStepsWaitWhileWorkOnAWholeSessionGoesOn) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  constexpr int kExchanges = 1'500;  // more than a catch-up step
  const auto urls_indexed = [&] { return t.count("SELECT last_rowid FROM request_url_search_mark"); };
  {
    const storage::WriterTurns::Hold working(*t.db.writer_turns(), storage::WriterTurns::Counter::stepped_work);
    for (int i = 0; i < kExchanges; ++i) writer.submit(exchange(session));
    writer.flush();
    // Several of the writer's pauses: it would have begun indexing by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(urls_indexed(), 0);
    EXPECT_EQ(request_count(t, session), kExchanges);
  }
  EXPECT_TRUE(norvanta::testing::eventually_while_moving([&] { return urls_indexed() == kExchanges; }, urls_indexed));
}

// Exchanges with large bodies stored together (uploads whose clients left at the same moment, say)
// are indexed a body per step once nothing else is to be written. A command that writes meanwhile
// gets the write lock before the next step, not after all of them: the steps follow one another
// with no gap a busy handler would find, and kept commands out for seconds.
TEST(CaptureWriterTest, ACommandWritesBetweenTheIndexStepsOfLargeBodies) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  constexpr int kExchanges = 16;
  for (int i = 0; i < kExchanges; ++i) {
    auto left = exchange(session);
    left.event.request.body = storage::Body::loaded(storage::Bytes(8 << 20, 'u'));
    left.event.error_state = storage::ErrorState::TransportFailure;
    left.event.errors = {"The client closed the connection before the whole request was sent."};
    writer.submit(std::move(left));
  }
  writer.flush();
  const auto indexed = [&] { return t.count("SELECT last_rowid FROM request_body_search_mark"); };
  ASSERT_TRUE(eventually([&] { return indexed() > 0; }));
  auto created = storage::insert_session(t.db, "while the bodies are indexed");
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_LT(indexed(), kExchanges) << "the command waited for every index step";
}

// Records that keep coming leave no pause for the catch-up; the indexes still stay within about ten
// thousand rows of what was stored, so that a search right after the burst reads few rows past them.
TEST(CaptureWriterTest, ALongBurstLeavesTheListingIndexesCloseBehind) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  constexpr int kExchanges = 20'000;
  for (int i = 0; i < kExchanges; ++i) writer.submit(exchange(session));
  writer.flush();
  EXPECT_GE(t.count("SELECT last_rowid FROM request_url_search_mark"), kExchanges - 11'000);
  EXPECT_GE(t.count("SELECT last_rowid FROM response_body_search_mark"), kExchanges - 11'000);
}

TEST(CaptureWriterTest, DestructionWritesWhatIsStillQueued) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  const Uuid connection_id = Uuid::random_v4();
  {
    CaptureWriter writer(t.db);
    WriterHeldBack held(t);
    FinishedExchange handshake = exchange(session);
    const Uuid handshake_id = handshake.event.id;
    writer.submit(std::move(handshake));
    writer.submit(opened(connection_id, handshake_id));
    for (int i = 0; i < 300; ++i) writer.submit(exchange(session));
    for (int i = 0; i < 10; ++i) writer.submit(message(connection_id, 3));
  }  // the lock goes first, then the writer drains and stops
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 301);
  EXPECT_EQ(request_count(t, session), 301);
  auto connection = storage::load_ws_connection(t.db, connection_id);
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->message_count, 10u);
  EXPECT_EQ(connection->bytes_sent, 30u);
}

// A connection's byte counts add up its messages' sizes held at 2^63−1 (the largest the store
// holds), in each direction, so that sizes adding up past it neither wrap nor break the row.
TEST(CaptureWriterTest, WebSocketByteCountsSaturateAtTheLargestStoredSize) {
  constexpr std::uint64_t kMax = storage::kMaxStoredSize;
  const struct {
    std::vector<std::uint64_t> sizes;
    std::uint64_t expected;
  } cases[] = {
      {{5, 7}, 12},
      {{std::uint64_t{1} << 62, (std::uint64_t{1} << 62) - 1}, kMax},
      {{std::uint64_t{1} << 62, std::uint64_t{1} << 62}, kMax},
      {{kMax, 1, 1}, kMax},
      {{std::numeric_limits<std::uint64_t>::max(), 3}, kMax},
  };
  for (const auto direction : {storage::WsDirection::ClientToServer, storage::WsDirection::ServerToClient}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.sizes));
      TrafficDatabase t;
      const Uuid connection_id = Uuid::random_v4();
      {
        CaptureWriter writer(t.db);
        FinishedExchange handshake = exchange(t.add_session());
        const Uuid handshake_id = handshake.event.id;
        writer.submit(std::move(handshake));
        writer.submit(opened(connection_id, handshake_id));
        for (const std::uint64_t size : c.sizes) {
          WebSocketMessage sent = message(connection_id, 0);
          sent.message.direction = direction;
          sent.message.size_bytes = size;
          sent.message.body = storage::Body::unavailable("over the capture limit");
          writer.submit(std::move(sent));
        }
        writer.flush();
      }
      auto connection = storage::load_ws_connection(t.db, connection_id);
      ASSERT_TRUE(connection.has_value());
      EXPECT_EQ(connection->message_count, c.sizes.size());
      const bool sent = direction == storage::WsDirection::ClientToServer;
      EXPECT_EQ(sent ? connection->bytes_sent : connection->bytes_received, c.expected);
      EXPECT_EQ(sent ? connection->bytes_received : connection->bytes_sent, 0u);
    }
  }
}

// Large bodies go back to the writer's pool once stored, within its bound, and each is stored
// exactly as it was sent, also when the batch is refused and its records are written again alone.
TEST(CaptureWriterTest, StoredBodiesGoBackToItsPoolAndStayExact) {
  constexpr std::size_t kBodyBytes = 2u << 20;
  TrafficDatabase t;
  const Uuid session = t.add_session();
  t.exec("CREATE TRIGGER refuse BEFORE INSERT ON responses WHEN NEW.status_text = 'bad' "
         "BEGIN SELECT RAISE(ROLLBACK, 'transaction refused'); END");
  CaptureQueueLimits limits;
  limits.pooled_body_bytes = 5u << 20;  // room for two of the four
  CaptureWriter writer(t.db, limits);
  std::vector<std::pair<Uuid, storage::Bytes>> sent;
  {
    std::optional<WriterHeldBack> held;
    hold_writer_in_its_transaction(writer, t, held);  // the four are written as one batch
    for (std::uint8_t i = 0; i < 4; ++i) {
      FinishedExchange record = exchange(session, i == 1 ? "bad" : "OK", 0);
      storage::Bytes body = writer.body_buffers().take(kBodyBytes);
      for (std::size_t n = 0; n < kBodyBytes; ++n) body.push_back(static_cast<std::uint8_t>(n * 7 + i));
      sent.emplace_back(record.event.id, body);
      record.event.response->body = storage::Body::loaded(std::move(body));
      writer.submit(std::move(record));
    }
  }
  writer.flush();
  EXPECT_EQ(writer.body_buffers().pooled_bytes(), 2 * kBodyBytes);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    auto stored = storage::load_traffic_event(t.db, sent[i].first);
    if (i == 1) {
      EXPECT_FALSE(stored.has_value());
      continue;
    }
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->response->body == storage::Body::loaded(sent[i].second));
  }
}

TEST(CaptureWriterTest, ReadsDoNotWaitForAnOpenTransaction) {
  // The writer writes through the shared connection; a read goes on a connection of its own, and
  // sees what was committed before the transaction.
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {4096, 1ull << 30, 1h});  // a transaction stays open for records to join it
  writer.submit(exchange(session));
  ASSERT_TRUE(eventually([&] { return writer.queued_records() == 0; }));
  auto read = std::async(std::launch::async, [&] {
    return storage::query_integer(*t.db.read(), "SELECT COUNT(*) FROM traffic_events").value_or(-1);
  });
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "the read waited for the writer's transaction";
  EXPECT_EQ(read.get(), 0);
  writer.flush();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 1);
}

TEST(CaptureWriterTest, WaitingForAnotherProgramsLockLeavesTheSharedConnectionToCommands) {
  // A command's write meets the other program's lock itself and answers "busy" within its own
  // patience, rather than waiting behind the writer for as long as the other program holds on.
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  std::optional<WriterHeldBack> other_program;
  hold_writer_in_its_transaction(writer, t, other_program);
  writer.submit(exchange(session));
  auto command = std::async(std::launch::async, [&] {
    auto connection = t.db.lock();
    const storage::LockPatience brief(*connection, 50ms);
    return connection->in_write_transaction([&] { return connection->execute("UPDATE sessions SET name = 'renamed'"); });
  });
  ASSERT_EQ(command.wait_for(30s), std::future_status::ready) << "the command waited behind the writer";
  const auto written = command.get();
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text.find("locked"), std::string::npos) << written.error().text;
  other_program.reset();
  writer.flush();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 1);
}

TEST(CaptureWriterTest, ABatchIsCommittedInPartsOnceATransactionHasRunForTheInterval) {
  const struct {
    const char* name;
    std::chrono::milliseconds interval;
    std::size_t bound;
    std::uint64_t commits;  // for the first record and the five queued while its transaction waits
  } cases[] = {{"no time per transaction: one record each", 0ms, 4096, 6},
               {"time to spare: the five join the first one's transaction", 1h, 4096, 1},
               {"time to spare, but a transaction takes a quarter of the bound", 1h, 8, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    CaptureWriter writer(t.db, {c.bound, 1ull << 30, c.interval});
    {
      std::optional<WriterHeldBack> held;
      hold_writer_in_its_transaction(writer, t, held);
      for (int i = 0; i < 5; ++i) writer.submit(exchange(session));
    }
    writer.flush();
    EXPECT_EQ(writer.commits(), c.commits);
    EXPECT_EQ(request_count(t, session), 5);
  }
}

TEST(CaptureWriterTest, TheCountersOfEverySessionInABatchAreExact) {
  TrafficDatabase t;
  const Uuid first = t.add_session("first");
  const Uuid second = t.add_session("second");
  const struct {
    Uuid session;
    std::uint16_t status;
    std::size_t body;
  } exchanges[] = {{first, 200, 10}, {second, 404, 7}, {first, 500, 1}, {first, 201, 100}, {second, 200, 3}};
  CaptureWriter writer(t.db);
  {
    std::optional<WriterHeldBack> held;
    hold_writer_in_its_transaction(writer, t, held);
    for (const auto& e : exchanges) {
      FinishedExchange record = exchange(e.session, "OK", e.body);
      record.event.response->status_code = e.status;
      if (e.status >= 400) record.event.error_state = storage::ErrorState::HttpError;
      writer.submit(std::move(record));
    }
    writer.submit(exchange(Uuid::random_v4()));  // refused: counted nowhere
    ::testing::internal::CaptureStderr();
  }
  writer.flush();
  (void)::testing::internal::GetCapturedStderr();
  const auto counters = [&](const Uuid& session) {
    return t.count("SELECT request_count * 1000000 + size_bytes * 100 + error_count FROM sessions WHERE id = '" +
                   session.to_string() + "'");
  };
  EXPECT_EQ(counters(first), 3 * 1000000 + 111 * 100 + 1);
  EXPECT_EQ(counters(second), 2 * 1000000 + 10 * 100 + 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE error_state = 'HAS_ERRORS'"), 2);
}

TEST(CaptureWriterTest, ExchangesWrittenTogetherAreEachStoredOnceWhateverTheOrderOfTheirIds) {
  // The writer may store the exchanges of one transaction in another order than they came; a
  // WebSocket record must still find the exchange it follows, and nothing may be lost or counted twice.
  const struct {
    const char* name;
    bool ids_falling;
  } cases[] = {{"ids falling", true}, {"ids rising", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    std::vector<FinishedExchange> exchanges;
    for (int i = 0; i < 12; ++i) exchanges.push_back(exchange(session, "OK", 10 + i));
    std::sort(exchanges.begin(), exchanges.end(), [&](const auto& a, const auto& b) {
      return c.ids_falling ? b.event.id < a.event.id : a.event.id < b.event.id;
    });
    std::vector<Uuid> ids;
    for (const auto& e : exchanges) ids.push_back(e.event.id);
    const Uuid live = Uuid::random_v4();

    CaptureWriter writer(t.db);
    ::testing::internal::CaptureStderr();
    {
      std::optional<WriterHeldBack> held;
      hold_writer_in_its_transaction(writer, t, held);
      for (std::size_t i = 0; i < exchanges.size(); ++i) {
        writer.submit(std::move(exchanges[i]));
        if (i == 5) writer.submit(opened(live, ids[5]));  // between two runs of exchanges
      }
      writer.submit(message(live, 5));
    }
    writer.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    for (const auto& id : ids) EXPECT_EQ(rows_of(t, id), 4) << id.to_string();
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 12);
    EXPECT_EQ(t.count("SELECT request_count * 1000 + size_bytes FROM sessions WHERE id = '" + session.to_string() + "'"),
              12 * 1000 + (10 + 21) * 12 / 2);
    auto connection = storage::load_ws_connection(t.db, live);
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->traffic_event_id, ids[5]);
    EXPECT_EQ(connection->message_count, 1u);
  }
}

TEST(CaptureWriterTest, ADatabaseWithoutAFileIsWrittenThroughTheSharedConnection) {
  // A temporary database cannot be opened a second time: the writer shares the one connection.
  auto connection = storage::Connection::open("");
  ASSERT_TRUE(connection.has_value()) << connection.error();
  ASSERT_TRUE(storage::run_migrations(**connection).has_value());
  storage::SharedDatabase db(std::move(*connection));
  ASSERT_TRUE(db.file_path().empty());
  const Uuid session = Uuid::random_v4();
  storage::testing::exec_statement(
      db, "INSERT INTO sessions (id, name, created, updated, storage_key) VALUES (?1, 's', 'x', 'x', ?1)",
      [&](storage::Statement& s) { s.bind(1, session.to_string()); });
  {
    CaptureWriter writer(db);
    for (int i = 0; i < 3; ++i) writer.submit(exchange(session));
    writer.flush();
  }
  auto locked = db.lock();
  auto statement = locked->prepare("SELECT request_count FROM sessions WHERE id = ?1");
  ASSERT_TRUE(statement.has_value());
  statement->bind(1, session.to_string());
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_EQ(statement->column_int64(0), 3);
}

TEST(CaptureQueueLimitsTest, TheRecordBoundIsWhatTheWriterStoresInTheTimeARecordMayWait) {
  const CaptureQueueLimits ten_ms{.max_records = 1024, .min_records = 64, .commit_within = 10ms};
  const struct {
    const char* name;
    CaptureQueueLimits limits;
    double records_per_second;
    std::size_t bound;
  } cases[] = {
      {"not measured yet", ten_ms, 0, 64},
      {"the time's worth", ten_ms, 10000, 100},
      {"the default: 80 ms", {}, 5000, 400},
      {"a fast writer stops at the most", ten_ms, 1e6, 1024},
      {"a slow writer keeps the least", ten_ms, 100, 64},
      {"a most under the least wins", {.max_records = 2, .min_records = 64, .commit_within = 10ms}, 10000, 2},
      {"never none", {.max_records = 0, .commit_within = 10ms}, 10000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.limits.record_bound(c.records_per_second), c.bound);
  }
}

}  // namespace
}  // namespace norvanta::engine
