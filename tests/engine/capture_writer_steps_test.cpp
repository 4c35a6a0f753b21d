// The capture writer beside work on a whole session written in steps: every sender, the one that
// starts waiting as a step holds the write lock included, is let go after a few steps while busy
// senders keep arriving, also while the listing's indexes are far behind (after a copy or an
// import), when the writer takes index steps between its transactions; an index step that finds
// the write lock taken is left. Waits are counted in steps, not time: the bound in time (no client
// waits a second) is measured by bench/session_work_bench.sh.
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

// Work in steps that each hold the write lock for about `step` (a step of a Duplicate), counting
// them in `steps`, until `over` is set.
void steps_until(storage::SharedDatabase& db, std::chrono::milliseconds step, const std::atomic<bool>& over,
                 std::atomic<int>& steps) {
  const storage::WriteStep hold = [&](storage::Connection& connection, std::int64_t) -> storage::StorageResult<bool> {
    (void)connection.execute("CREATE TABLE IF NOT EXISTS step_marks (n INTEGER); INSERT INTO step_marks VALUES (1)");
    ++steps;
    std::this_thread::sleep_for(step);
    return !over.load();
  };
  ASSERT_TRUE(storage::write_in_steps(db, hold, storage::StepSize::fixed(1)));
}

// Work in steps as a Duplicate's, begun again and again as a Duplicate begins, by one short write
// transaction (each beginning a moment at which the writer may be between its look at the indexes
// and its index step); each round lasts longer than the bound, until `over` is set.
void rounds_of_steps(storage::SharedDatabase& db, std::chrono::milliseconds step, const std::atomic<bool>& over,
                     std::atomic<int>& steps) {
  constexpr auto kRound = 1500ms;
  while (!over.load()) {
    {
      auto connection = db.lock();
      ASSERT_TRUE(connection->in_write_transaction(
          [&] { return connection->execute("CREATE TABLE IF NOT EXISTS begun (n INTEGER); INSERT INTO begun VALUES (1)"); }));
    }
    std::atomic<bool> round_over = false;
    std::jthread stepping([&] { steps_until(db, step, round_over, steps); });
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

TEST(CaptureWriterStepsTest, ASenderThatStartsWaitingDuringAStepIsLetGoAfterAFewStepsWhileOthersKeepArriving) {
  // The steps a sender may wait through beyond the writer's commits meanwhile: between two steps
  // the writer has its turn, so a waiting sender sees a commit after each step but the one under
  // way as it came (a machine whose disk stalls the writer's commits has shown up to 29 more). A
  // writer whose index steps waited for the lock in SQLite's busy handler, which back-to-back steps
  // outlast, committed nothing while a sender waited through about a hundred.
  constexpr int kMostStepsBeyondCommits = 40;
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
    std::atomic<int> steps = 0;
    std::jthread stepping([&] { rounds_of_steps(t.db, kStep, over, steps); });

    // A sparse client: one request every 50 ms, each awaiting room as a new connection does.
    std::vector<int> waits;  // steps taken while a request waited, less the writer's commits meanwhile
    asio::io_context sparse_io;
    asio::co_spawn(
        sparse_io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (int i = 0; i < kSparseRequests; ++i) {
            const int steps_before = steps.load();
            const auto commits_before = static_cast<int>(writer.commits());
            co_await writer.wait_for_room();
            waits.push_back(steps.load() - steps_before - (static_cast<int>(writer.commits()) - commits_before));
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
    EXPECT_LE(*std::ranges::max_element(waits), kMostStepsBeyondCommits)
        << "steps a sparse request waited through beyond the writer's commits";
  }
}

TEST(CaptureWriterStepsTest, AnIndexStepThatFindsTheLockTakenIsLeftAndRecordsGoInBetweenTheNextWorksSteps) {
  constexpr auto kStep = 50ms;  // what a step of a Duplicate aims at
  // The steps a record may wait through: the one under way, and the one that began as it came.
  constexpr int kMostStepsWaited = 3;
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db);
  // Records written: their rows are behind the listing's indexes, and the writer's next pause
  // begins an index step.
  for (int i = 0; i < 5; ++i) writer.submit(exchange(session));
  writer.flush();
  // Another program holds the write lock in that pause: the step finds it taken and is left. One
  // that waited for it in SQLite's busy handler instead would go on waiting below, while the steps
  // of work on a whole session hold the lock one after another, and the record with it.
  std::optional<WriterHeldBack> other_program(std::in_place, t);
  ASSERT_TRUE(eventually([&] { return writer.index_steps_left() >= 1; }, 60s)) << "no index step was left";

  std::atomic<int> steps = 0;
  std::atomic<bool> over = false;
  std::jthread stepping([&] {
    const storage::WriteStep step = [&](storage::Connection& connection, std::int64_t) -> storage::StorageResult<bool> {
      (void)connection.execute("CREATE TABLE IF NOT EXISTS step_marks (n INTEGER); INSERT INTO step_marks VALUES (1)");
      ++steps;
      std::this_thread::sleep_for(kStep);
      return !over.load();
    };
    EXPECT_TRUE(storage::write_in_steps(t.db, step, storage::StepSize::fixed(1)));
  });
  // The work asks for the lock while the other program still holds it, then has it.
  EXPECT_TRUE(eventually([&] { return t.db.writer_turns()->stepped_work_running(); }, 60s));
  other_program.reset();
  ASSERT_TRUE(eventually([&] { return steps.load() >= 1; }, 60s)) << "the work never took a step";

  const int steps_before = steps.load();
  writer.submit(exchange(session));
  EXPECT_TRUE(eventually([&] { return writer.uncommitted_records() == 0; }, 60s)) << "the record was never stored";
  const int steps_waited = steps.load() - steps_before;
  over = true;
  stepping.join();
  EXPECT_LE(steps_waited, kMostStepsWaited) << "the record waited through " << steps_waited << " steps";
}

}  // namespace
}  // namespace norvanta::engine
