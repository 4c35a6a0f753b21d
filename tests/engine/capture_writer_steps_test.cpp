// The capture writer beside work on a whole session written in steps: every sender, the one that
// starts waiting as a step holds the write lock included, is let go within the bound while busy
// senders keep arriving, also while the listing's indexes are far behind (after a copy or an
// import), when the writer takes index steps between its transactions.
#include "capture_writer_support.hpp"

#include "storage/listing_rows.hpp"
#include "storage/stepped_writes.hpp"
#include "storage/traffic_persistence.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvanta::engine {
namespace {

using namespace capture_writer_testing;
using Clock = std::chrono::steady_clock;

// Work in steps that each hold the write lock for about `step` (a step of a Duplicate), until
// `over` is set.
void steps_until(storage::SharedDatabase& db, std::chrono::milliseconds step, const std::atomic<bool>& over) {
  const storage::WriteStep hold = [&](storage::Connection& connection, std::int64_t) -> storage::StorageResult<bool> {
    (void)connection.execute("CREATE TABLE IF NOT EXISTS step_marks (n INTEGER); INSERT INTO step_marks VALUES (1)");
    std::this_thread::sleep_for(step);
    return !over.load();
  };
  ASSERT_TRUE(storage::write_in_steps(db, hold, storage::StepSize::fixed(1)));
}

// Work in steps as a Duplicate's, begun again and again as a Duplicate begins, by one short write
// transaction (each beginning a moment at which the writer may be between its look at the indexes
// and its index step); each round lasts longer than the bound, until `over` is set.
void rounds_of_steps(storage::SharedDatabase& db, std::chrono::milliseconds step, const std::atomic<bool>& over) {
  constexpr auto kRound = 1500ms;
  while (!over.load()) {
    {
      auto connection = db.lock();
      ASSERT_TRUE(connection->in_write_transaction(
          [&] { return connection->execute("CREATE TABLE IF NOT EXISTS begun (n INTEGER); INSERT INTO begun VALUES (1)"); }));
    }
    std::atomic<bool> round_over = false;
    std::jthread stepping([&] { steps_until(db, step, round_over); });
    const auto round_end = Clock::now() + kRound;
    while (!over.load() && Clock::now() < round_end) std::this_thread::sleep_for(5ms);
    round_over = true;
    stepping.join();
    std::this_thread::sleep_for(20ms);
  }
}

// Stores `count` events of `session` beside capture, as an import or a copy does: their rows are
// above the listing's marks until the indexes catch up.
void store_beside_capture(TrafficDatabase& t, const Uuid& session, int count) {
  auto connection = t.db.lock();
  ASSERT_TRUE(connection->in_write_transaction([&]() -> storage::StorageResult<void> {
    for (int i = 0; i < count; ++i) {
      if (auto stored = storage::insert_new_traffic_event(*connection, exchange(session).event); !stored) {
        return std::unexpected(stored.error());
      }
    }
    return {};
  }));
}

// Busy senders as the proxy's keep-alive connections are: each awaits room, and submits its
// record a moment later (its exchange), then comes again, until `over` is set.
void spawn_busy_senders(asio::io_context& io, CaptureWriter& writer, const Uuid& session, int senders,
                        const std::atomic<bool>& over) {
  for (int s = 0; s < senders; ++s) {
    asio::co_spawn(
        io,
        [&writer, &session, &over]() -> asio::awaitable<void> {
          asio::steady_timer exchange_time(co_await asio::this_coro::executor);
          while (!over.load()) {
            co_await writer.wait_for_room();
            exchange_time.expires_after(200us);
            co_await exchange_time.async_wait(asio::use_awaitable);
            writer.submit(exchange(session));
          }
        },
        asio::detached);
  }
}

TEST(CaptureWriterStepsTest, ASenderThatStartsWaitingDuringAStepIsLetGoWithinTheBoundWhileOthersKeepArriving) {
  constexpr auto kBound = 1s;  // no client waits a second
  constexpr auto kStep = 50ms;  // what a step of a Duplicate aims at
  constexpr auto kSparseEvery = 50ms;
  constexpr int kSparseRequests = 100;  // five seconds of requests, each beside a step or a turn
  // Past the rows the writer lets its indexes fall behind by under load.
  constexpr int kFarBehind = 12'000;
  const struct {
    const char* name;
    int busy;
    int rows_behind;
  } cases[] = {
      {"beside 32 busy senders", 32, 0},
      {"alone", 0, 0},
      {"beside 32 busy senders, the listing far behind", 32, kFarBehind},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    store_beside_capture(t, session, c.rows_behind);
    if (c.rows_behind > 0) {
      auto connection = t.db.lock();
      ASSERT_EQ(storage::count_listing_rows_above_mark(*connection).value_or(0), c.rows_behind);
    }
    CaptureWriter writer(t.db);
    std::atomic<bool> over = false;
    asio::io_context io;
    auto busy_work = asio::make_work_guard(io);
    spawn_busy_senders(io, writer, session, c.busy, over);
    std::vector<std::jthread> io_threads;
    for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });
    // The busy senders have had the writer at its pace for a while before the steps begin.
    EXPECT_TRUE(c.busy == 0 || eventually([&] { return writer.commits() >= 50; }));
    std::jthread stepping([&] { rounds_of_steps(t.db, kStep, over); });

    // A sparse client: one request every 50 ms, each awaiting room as a new connection does.
    std::vector<Clock::duration> waits;
    asio::io_context sparse_io;
    asio::co_spawn(
        sparse_io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (int i = 0; i < kSparseRequests; ++i) {
            const auto asked = Clock::now();
            co_await writer.wait_for_room();
            waits.push_back(Clock::now() - asked);
            writer.submit(exchange(session));
            pause.expires_after(kSparseEvery);
            co_await pause.async_wait(asio::use_awaitable);
          }
        },
        asio::detached);
    sparse_io.run();
    over = true;
    busy_work.reset();
    stepping.join();
    for (auto& thread : io_threads) thread.join();
    writer.flush();

    ASSERT_EQ(waits.size(), static_cast<std::size_t>(kSparseRequests));
    const auto longest = *std::ranges::max_element(waits);
    EXPECT_LT(longest, kBound) << "the sparse sender waited "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
}

}  // namespace
}  // namespace norvanta::engine
