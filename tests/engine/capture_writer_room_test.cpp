// The capture writer and the senders that wait for room in it: held back while it is full, let go
// oldest first as it goes, never blocking their thread, within the kill -9 bound.
#include "capture_writer_support.hpp"

namespace norvanta::engine {
namespace {

using namespace capture_writer_testing;

TEST(CaptureWriterTest, AFullQueueHoldsBackWaitingSendersWithoutBlockingTheirThread) {
  constexpr std::size_t kBody = 4096;
  constexpr std::uint64_t kWeight = kBody + 512;  // a record's body plus its fixed share
  constexpr int kSenders = 3;
  constexpr int kEach = 10;
  const struct {
    const char* name;
    CaptureQueueLimits limits;
    std::size_t full_queue;  // records queued when senders must wait
  } cases[] = {
      // A bound of 4 keeps one record for the transaction; the record in the writer's hands, not
      // written yet, counts among the other three.
      {"bounded by count, the record in the writer's hands included", {4, 1ull << 30}, 2},
      {"bounded by bytes", {4096, 3 * kWeight}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficDatabase t;
    const Uuid session = t.add_session();
    CaptureWriter writer(t.db, c.limits);
    std::optional<WriterHeldBack> held;
    hold_writer_in_its_transaction(writer, t, held);

    asio::io_context io;
    std::atomic<int> submitted = 0;
    spawn_senders(io, writer, kSenders, kEach, [&] { return exchange(session, "OK", kBody); }, [&] { ++submitted; });
    std::jthread io_thread([&] { io.run(); });

    ASSERT_TRUE(eventually([&] { return writer.queued_records() == c.full_queue; }));
    EXPECT_FALSE(writer.has_room());
    // The senders wait, but their thread does not: other work on it still runs.
    std::promise<void> ran;
    asio::post(io, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    const int held_at = submitted.load();
    EXPECT_EQ(static_cast<std::size_t>(held_at), c.full_queue);
    EXPECT_EQ(writer.queued_records(), c.full_queue);  // nothing more gets in while they wait

    held.reset();
    io_thread.join();  // every sender finished: they were resumed as the writer took the queue
    writer.flush();
    EXPECT_EQ(submitted.load(), kSenders * kEach);
    EXPECT_EQ(t.count("SELECT COUNT(*) FROM traffic_events"), kSenders * kEach);
    EXPECT_EQ(request_count(t, session), kSenders * kEach);
    EXPECT_EQ(t.count("SELECT size_bytes FROM sessions WHERE id = '" + session.to_string() + "'"),
              static_cast<std::int64_t>(kSenders * kEach * kBody));
  }
}

TEST(CaptureWriterTest, ASenderLetGoDoesNotQueueAgainBehindNewcomers) {
  // With a thousand connections, a sender that re-checked the count after being let go found the
  // queue filled again by connections that never waited, and waited again at the back: seconds.
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {2, 1ull << 30});
  std::optional<WriterHeldBack> held;
  hold_writer_in_its_transaction(writer, t, held);
  writer.submit(exchange(session));
  writer.submit(exchange(session));
  ASSERT_FALSE(writer.has_room());

  asio::io_context io;  // run only by hand below
  bool let_go = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await writer.wait_for_room();
        let_go = true;
      },
      asio::detached);
  io.poll();
  ASSERT_FALSE(let_go);  // waiting for room

  // The writer takes the queue and the sender is let go; before the sender runs, newcomers fill the
  // queue again while the writer is held once more.
  held.reset();
  writer.flush();
  ASSERT_TRUE(eventually([&] { return writer.waiting_senders() == 0; }));
  hold_writer_in_its_transaction(writer, t, held);
  writer.submit(exchange(session));
  writer.submit(exchange(session));
  ASSERT_FALSE(writer.has_room());
  io.poll();
  EXPECT_TRUE(let_go);

  held.reset();
  writer.flush();
  EXPECT_EQ(request_count(t, session), 4);
}

TEST(CaptureWriterTest, WhatIsUncommittedStaysWithinTheBoundWhileManySendersWait) {
  // Senders are let go only as far as the bound has room, the open transaction's share of it kept
  // apart, so what a process killed outright would lose never passes the bound, however many
  // connections wait. Letting every waiting sender go whenever the writer took the queue held a
  // record per sender on top of the batch being written.
  constexpr std::size_t kBound = 8;
  constexpr std::size_t kTransactionShare = 2;
  constexpr int kSenders = 12;
  constexpr int kEach = 3;
  TrafficDatabase t;
  const Uuid session = t.add_session();
  // A fixed bound, and no room taken back from senders let go however long they take.
  CaptureWriter writer(t.db, {.max_records = kBound, .min_records = kBound, .commit_within = 1h});
  std::optional<WriterHeldBack> held;
  hold_writer_in_its_transaction(writer, t, held);

  asio::io_context io;
  std::atomic<int> submitted = 0;
  std::size_t most_uncommitted = 0;  // on the I/O thread only
  spawn_senders(io, writer, kSenders, kEach, [&] { return exchange(session); }, [&] {
    ++submitted;
    most_uncommitted = std::max(most_uncommitted, writer.uncommitted_records());
  });
  std::jthread io_thread([&] { io.run(); });
  // The record in the writer's hands and those queued behind it fill the bound but for the
  // transaction's share; the rest wait.
  // A sender counts its record just after handing it over, so the count may come a moment later.
  EXPECT_TRUE(eventually([&] { return writer.uncommitted_records() == kBound - kTransactionShare; }));
  EXPECT_TRUE(eventually([&] { return submitted.load() == static_cast<int>(kBound - kTransactionShare) - 1; }));

  held.reset();
  io_thread.join();
  writer.flush();
  EXPECT_LE(most_uncommitted, kBound);
  EXPECT_EQ(request_count(t, session), kSenders * kEach);
}

TEST(CaptureWriterTest, ASenderWhoseRecordFitsTheRoomLeftIsNotHeld) {
  // However far behind the writer is, a connection whose exchange fits in the room that is free
  // starts it at once; the first one that does not fit waits.
  constexpr std::size_t kBound = 8;  // six records for what is not written yet, two for a transaction
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {.max_records = kBound, .min_records = kBound});
  std::optional<WriterHeldBack> held;
  hold_writer_in_its_transaction(writer, t, held);  // one record in the writer's hands
  for (int i = 0; i < 4; ++i) writer.submit(exchange(session));

  asio::io_context io;  // run only by hand below: nothing here waits for the writer to move
  std::vector<int> started;
  for (int sender = 0; sender < 2; ++sender) spawn_numbered_sender(io, writer, session, sender, started);
  io.poll();
  EXPECT_EQ(started, std::vector<int>{0});  // the sixth record fits; the seventh would not
  EXPECT_FALSE(writer.has_room());

  held.reset();
  io.run();  // the writer goes on and lets the other one go
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  writer.flush();
  EXPECT_EQ(request_count(t, session), 6);
}

TEST(CaptureWriterTest, WaitingSendersAreLetGoOldestFirstAsTheWriterGoes) {
  // Room appears a record at a time as the writer writes into its transactions (one record each
  // here), and each bit of it goes to the sender that has waited longest: newcomers, also those
  // that come while others wait, queue behind them.
  constexpr int kSenders = 8;
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {.max_records = 4, .min_records = 4, .commit_within = 1h});
  std::optional<WriterHeldBack> held;
  hold_writer_in_its_transaction(writer, t, held);
  writer.submit(exchange(session));
  writer.submit(exchange(session));
  ASSERT_FALSE(writer.has_room());

  asio::io_context io;
  std::vector<int> started;
  for (int sender = 0; sender < kSenders / 2; ++sender) spawn_numbered_sender(io, writer, session, sender, started);
  io.poll();
  ASSERT_TRUE(started.empty());
  held.reset();
  for (int sender = kSenders / 2; sender < kSenders; ++sender) {
    spawn_numbered_sender(io, writer, session, sender, started);
  }
  io.run();
  std::vector<int> in_order(kSenders);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(started, in_order);
  writer.flush();
  EXPECT_EQ(request_count(t, session), kSenders + 2);
}

TEST(CaptureWriterTest, ASenderLetGoThatSendsNothingDoesNotKeepTheOthersWaiting) {
  // A connection let go whose client then leaves sends no record; the room it held goes to the
  // next sender once nothing has arrived for as long as a record may wait.
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {.max_records = 1, .min_records = 1, .commit_within = 20ms});
  std::optional<WriterHeldBack> held;
  hold_writer_in_its_transaction(writer, t, held);
  ASSERT_FALSE(writer.has_room());

  asio::io_context io;
  bool gone = false;
  bool sent = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await writer.wait_for_room();
        gone = true;  // its client left: no record
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await writer.wait_for_room();
        writer.submit(exchange(session));
        sent = true;
      },
      asio::detached);
  io.poll();
  ASSERT_FALSE(gone || sent);  // both wait

  held.reset();
  io.run();  // returns once both were let go
  EXPECT_TRUE(gone && sent);
  writer.flush();
  EXPECT_EQ(request_count(t, session), 1);
}

TEST(CaptureWriterTest, ACancelledWaitForRoomEndsWhileTheQueueIsStillFull) {
  TrafficDatabase t;
  const Uuid session = t.add_session();
  CaptureWriter writer(t.db, {1, 1ull << 30});
  std::optional<WriterHeldBack> held;
  hold_writer_in_its_transaction(writer, t, held);
  writer.submit(exchange(session));
  ASSERT_FALSE(writer.has_room());

  asio::io_context io;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, writer.wait_for_room(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  io.poll();
  EXPECT_FALSE(ended);  // parked
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(writer.has_room());

  held.reset();
  writer.flush();
  EXPECT_EQ(request_count(t, session), 1);
}

TEST(CaptureWriterTest, TimeSpentWaitingForTheWriteLockDoesNotShrinkTheRoom) {
  // While another writer holds the write lock (a step of work on a whole session), the writer does
  // no work; its rate, and the room it gives, are what it stores when it works. Counted as its own
  // time, a step's wait made the bound smaller than what arrives during the next step: fewer
  // senders went, each batch counted fewer records against the same wait, and the rate fell until
  // each of 32 clients waited seconds. The room after a second's wait is compared with the room
  // the same writer gives after the same records stored without one, so that a machine slowed by
  // other work slows both alike.
  constexpr std::size_t kBound = 64;
  constexpr int kQueued = 50;
  const auto room_after = [&](bool lock_held_a_second) {
    TrafficDatabase t;
    const Uuid session = t.add_session();
    CaptureWriter writer(t.db, {.max_records = kBound, .min_records = 8});
    {
      std::optional<WriterHeldBack> held;
      hold_writer_in_its_transaction(writer, t, held);
      for (int i = 0; i < kQueued; ++i) writer.submit(exchange(session));
      if (lock_held_a_second) std::this_thread::sleep_for(1s);  // the writer waits for the lock all this while
    }
    writer.flush();

    // Held back again: records arrive until what is not written fills the room the rate gives.
    std::optional<WriterHeldBack> held;
    hold_writer_in_its_transaction(writer, t, held);
    int taken = 0;
    while (writer.has_room() && taken < static_cast<int>(kBound)) {
      writer.submit(exchange(session));
      ++taken;
    }
    held.reset();
    writer.flush();
    EXPECT_EQ(request_count(t, session), kQueued + taken);
    return taken;
  };
  const int without_wait = room_after(false);
  const int after_wait = room_after(true);
  // The second's wait counted as work left a rate of about 50 records a second and room for 6,
  // against about 48 without it.
  EXPECT_GE(after_wait * 2, without_wait) << "room " << after_wait << " after the wait, " << without_wait
                                          << " without it";
}

}  // namespace
}  // namespace norvanta::engine
