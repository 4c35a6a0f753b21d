// What the capture writer's tests share: a database and writer held back, exchanges and WebSocket
// records to store, and senders that await room as the proxy's connections do.
#pragma once

#include "engine/capture_writer.hpp"

#include "storage/traffic_loader.hpp"
#include "storage/traffic_query.hpp"
#include "storage/sql_integer.hpp"
#include "storage/traffic_test_db.hpp"
#include "storage/websocket_storage.hpp"
#include "support/eventually.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace norvanta::engine::capture_writer_testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using norvanta::testing::eventually;
using storage::testing::TrafficDatabase;

// Holds the database's write lock from a connection of its own for as long as it lives: the
// writer, which writes on its own connection, waits at the start of its next transaction.
class WriterHeldBack {
 public:
  explicit WriterHeldBack(TrafficDatabase& t) {
    auto opened = storage::Connection::open(t.dir.path() / "norvanta.sqlite3");
    if (!opened) throw std::runtime_error(opened.error());
    connection_ = std::move(*opened);
    if (!connection_->execute("BEGIN IMMEDIATE")) throw std::runtime_error("no write lock");
  }
  ~WriterHeldBack() { (void)connection_->execute("ROLLBACK"); }
  WriterHeldBack(const WriterHeldBack&) = delete;
  WriterHeldBack& operator=(const WriterHeldBack&) = delete;

 private:
  std::unique_ptr<storage::Connection> connection_;
};

// Holds the writer back with its first record in hand, so that what is submitted next queues up
// and is written as one batch once `held` goes.
inline void hold_writer_in_its_transaction(CaptureWriter& writer, TrafficDatabase& t, std::optional<WriterHeldBack>& held) {
  held.emplace(t);
  writer.submit(RuleHits{});
  ASSERT_TRUE(eventually([&] { return writer.queued_records() == 0; }));
}

inline FinishedExchange exchange(const Uuid& session, std::string status_text = "OK", std::size_t body_bytes = 11) {
  storage::TrafficEvent event = storage::testing::make_event(session);
  event.request.headers = {{"Host", "api.example.com"}};
  event.response->status_text = std::move(status_text);
  event.response->body = storage::Body::loaded(storage::Bytes(body_bytes, 'b'));
  event.response->size_bytes = body_bytes;
  return {std::move(event)};
}

// Senders as the proxy's connections are: coroutines on one I/O thread that await room before
// each exchange. Each submits `each` records made by `record`, calling `sent` after each.
template <class Record, class Sent>
void spawn_senders(asio::io_context& io, CaptureWriter& writer, int senders, int each, Record record, Sent sent) {
  for (int s = 0; s < senders; ++s) {
    asio::co_spawn(
        io,
        [&writer, each, record, sent]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < each; ++i) {
            co_await writer.wait_for_room();
            writer.submit(record());
            sent();
          }
        },
        asio::detached);
  }
}

// A sender that notes its number in `started` once it has room, then submits one exchange.
inline void spawn_numbered_sender(asio::io_context& io, CaptureWriter& writer, const Uuid& session, int sender,
                           std::vector<int>& started) {
  asio::co_spawn(
      io,
      [&writer, &session, &started, sender]() -> asio::awaitable<void> {
        co_await writer.wait_for_room();
        started.push_back(sender);
        writer.submit(exchange(session));
      },
      asio::detached);
}

inline WebSocketOpened opened(const Uuid& connection_id, const Uuid& handshake) {
  return {connection_id, handshake, "ws://chat.test/", "chat.test", 80, "ws", std::nullopt, now_utc()};
}

inline WebSocketMessage message(const Uuid& connection_id, std::size_t size) {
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
inline std::int64_t rows_of(TrafficDatabase& t, const Uuid& id) {
  const std::string key = "'" + id.to_string() + "'";
  return t.count("SELECT (SELECT COUNT(*) FROM traffic_events WHERE id = " + key +
                 ") + (SELECT COUNT(*) FROM requests WHERE traffic_event_id = " + key +
                 ") + (SELECT COUNT(*) FROM responses WHERE traffic_event_id = " + key +
                 ") + (SELECT COUNT(*) FROM headers WHERE owner_id = " + key + ")");
}

inline std::int64_t request_count(TrafficDatabase& t, const Uuid& session) {
  return t.count("SELECT request_count FROM sessions WHERE id = '" + session.to_string() + "'");
}

}  // namespace norvanta::engine::capture_writer_testing
