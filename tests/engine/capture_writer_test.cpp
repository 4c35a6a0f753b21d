#include "engine/capture_writer.hpp"

#include "storage/traffic_test_db.hpp"
#include "storage/websocket_storage.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace norvanta::engine {
namespace {

using namespace std::chrono_literals;
using norvanta::testing::eventually;
using storage::testing::TrafficDatabase;

FinishedExchange exchange(const Uuid& session, std::string status_text = "OK", std::size_t body_bytes = 11) {
  storage::TrafficEvent event = storage::testing::make_event(session);
  event.request.headers = {{"Host", "api.example.com"}};
  event.response->status_text = std::move(status_text);
  event.response->body = storage::Body::loaded(storage::Bytes(body_bytes, 'b'));
  event.response->size_bytes = body_bytes;
  return {std::move(event)};
}

WebSocketOpened opened(const Uuid& connection_id, const Uuid& handshake) {
  return {connection_id, handshake, "ws://chat.test/", "chat.test", 80, "ws", std::nullopt, now_utc()};
}

WebSocketMessage message(const Uuid& connection_id, std::size_t size) {
  storage::WsMessage m;
  m.id = Uuid::random_v4();
  m.connection_id = connection_id;
  m.direction = storage::WsDirection::ClientToServer;
  m.timestamp = now_utc();
  m.size_bytes = size;
  m.body = storage::Body::loaded(storage::Bytes(size, 'm'));
  return {connection_id, std::move(m)};
}

// Rows of one event in its four main tables.
std::int64_t rows_of(TrafficDatabase& t, const Uuid& id) {
  const std::string key = "'" + id.to_string() + "'";
  return t.count("SELECT (SELECT COUNT(*) FROM traffic_events WHERE id = " + key +
                 ") + (SELECT COUNT(*) FROM requests WHERE traffic_event_id = " + key +
                 ") + (SELECT COUNT(*) FROM responses WHERE traffic_event_id = " + key +
                 ") + (SELECT COUNT(*) FROM headers WHERE owner_id = " + key + ")");
}

std::int64_t request_count(TrafficDatabase& t, const Uuid& session) {
  return t.count("SELECT request_count FROM sessions WHERE id = '" + session.to_string() + "'");
}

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
      // The writer takes the first record and waits for the lock, so the rest queue up and are
      // written as one batch.
      auto locked = t.db.lock();
      writer.submit(RuleHits{});
      ASSERT_TRUE(eventually([&] { return writer.queued_records() == 0; }));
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
      // As above: the writer waits for the lock on its first record, so the two queue as one batch.
      auto locked = t.db.lock();
      writer.submit(RuleHits{});
      ASSERT_TRUE(eventually([&] { return writer.queued_records() == 0; }));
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

TEST(CaptureWriterTest, FlushWaitsForEverythingSubmittedBeforeIt) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  writer.flush();  // nothing submitted: returns at once

  std::future<void> flushed;
  {
    auto locked = t.db.lock();
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) writer.submit(exchange(session));
      });
    }
    producers.clear();  // joined: all 200 are submitted
    flushed = std::async(std::launch::async, [&] { writer.flush(); });
    // Nothing can be written while the database is locked here.
    EXPECT_EQ(flushed.wait_for(100ms), std::future_status::timeout);
  }
  flushed.get();
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 200);
  EXPECT_EQ(request_count(t, session), 200);
}

TEST(CaptureWriterTest, DestructionWritesWhatIsStillQueued) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  const Uuid connection_id = Uuid::random_v4();
  {
    CaptureWriter writer(t.db);
    auto locked = t.db.lock();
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

TEST(CaptureWriterTest, AFullQueueMakesProducersWaitAndLosesNothing) {
  constexpr std::size_t kBody = 4096;
  constexpr std::uint64_t kWeight = kBody + 512;  // a record's body plus its fixed share
  const struct {
    const char* name;
    CaptureQueueLimits limits;
    std::size_t full_queue;  // records the queue holds before a producer must wait
  } cases[] = {
      {"bounded by count", {2, 1ull << 30}, 2},
      {"bounded by bytes", {4096, 3 * kWeight}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    CaptureWriter writer(t.db, c.limits);
    std::atomic<int> submitted = 0;
    std::jthread producer;
    {
      auto locked = t.db.lock();
      producer = std::jthread([&] {
        for (int i = 0; i < 20; ++i) {
          writer.submit(exchange(session, "OK", kBody));
          ++submitted;
        }
      });
      // The writer took a first batch and waits for the lock; the queue fills behind it and the
      // producer waits in submit.
      ASSERT_TRUE(eventually([&] { return writer.queued_records() == c.full_queue; }));
      const int held_at = submitted.load();
      EXPECT_LT(held_at, 20);
      // Not one more record gets in while the writer is held: the producer is waiting, not dropping.
      EXPECT_EQ(writer.queued_records(), c.full_queue);
      EXPECT_LE(static_cast<std::size_t>(held_at), 2 * c.full_queue);  // the writer's batch and the queue
    }
    producer.join();
    writer.flush();
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), 20);
    EXPECT_EQ(request_count(t, session), 20);
  }
}

}  // namespace
}  // namespace norvanta::engine
