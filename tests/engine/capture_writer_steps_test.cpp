// The capture writer beside work on a whole session written in steps: every sender, the one that
// starts waiting as a step holds the write lock included, is let go within the bound while busy
// senders keep arriving.
#include "capture_writer_support.hpp"

#include "storage/stepped_writes.hpp"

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
  constexpr int kSparseRequests = 40;  // two seconds of requests, each beside a step or a turn
  const struct {
    const char* name;
    int busy;
  } cases[] = {{"beside 32 busy senders", 32}, {"alone", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    CaptureWriter writer(t.db);
    std::atomic<bool> over = false;
    asio::io_context io;
    auto busy_work = asio::make_work_guard(io);
    spawn_busy_senders(io, writer, session, c.busy, over);
    std::vector<std::jthread> io_threads;
    for (int i = 0; i < 2; ++i) io_threads.emplace_back([&] { io.run(); });
    // The busy senders have had the writer at its pace for a while before the steps begin.
    EXPECT_TRUE(c.busy == 0 || eventually([&] { return writer.commits() >= 50; }));
    std::jthread stepping([&] { steps_until(t.db, kStep, over); });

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
