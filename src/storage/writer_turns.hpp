#pragma once
// Turns between the process's writers to one database file. SQLite lets a waiting writer in only
// when its busy handler happens to wake while no one holds the write lock; the capture writer
// under load begins its next transaction microseconds after committing the last, so a command's
// write could wait out the whole busy timeout and fail with "database is locked". A command that
// asks for the write lock says so here while it waits, and the capture writer lets it in before
// beginning its next transaction.
//
// Work on a whole session is written in steps, each a short transaction. Between two steps the
// stepped writer gives way: when the capture writer wants the lock, the next step waits until it
// has had one transaction. While a step holds the lock the capture writer waits for the shared
// connection (or, on a connection of its own, here) rather than in SQLite's busy handler, whose
// sleeps grow to tens of milliseconds, and begins as the step commits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace norvanta::storage {

class WriterTurns {
 public:
  // What a writer says it does while it holds a `Hold`.
  enum class Counter {
    waiting,       // asks for the write lock, until it has it or gives up
    stepping,      // a stepped writer's step: its transaction is open
    stepped_work,  // a stepped writer from its first step to its last, pauses between steps included
  };

  // Counts its holder under `counter` while it lives; its end wakes the writers waiting here.
  class Hold {
   public:
    Hold(WriterTurns& turns, Counter counter);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    WriterTurns& turns_;
    int& count_;
  };

  // Held by the capture writer from the moment it wants the lock until its transaction has ended.
  class CaptureTurn {
   public:
    explicit CaptureTurn(WriterTurns& turns);
    ~CaptureTurn();
    // Said once the transaction has begun (it holds the write lock).
    void began();
    CaptureTurn(const CaptureTurn&) = delete;
    CaptureTurn& operator=(const CaptureTurn&) = delete;

   private:
    WriterTurns& turns_;
  };

  // Held by the capture writer while it waits for the shared connection it writes through: a
  // step that ends meanwhile owes it a turn, as to a transaction that waits for the write lock.
  class CaptureWaiting {
   public:
    explicit CaptureWaiting(WriterTurns& turns);
    ~CaptureWaiting();
    CaptureWaiting(const CaptureWaiting&) = delete;
    CaptureWaiting& operator=(const CaptureWaiting&) = delete;

   private:
    WriterTurns& turns_;
  };

  // Returns once no writer waits for the write lock and no step holds it, or after `limit` (a
  // waiting writer gives up within its own busy timeout and a step is short, so the limit only
  // bounds a wait that should not happen).
  void let_waiting_writers_in(std::chrono::milliseconds limit);

  // Whether a writer waits for the write lock now: work that may pause (the capture writer's index
  // steps) stops at its next boundary and lets it in.
  bool writers_waiting();

  // Whether work on a whole session goes on in steps now: the capture writer's own index steps wait
  // until it has ended. They would take their turns for the lock beside the records' turns, so that
  // each record waited through several steps; and a copy's or an import's steps index every row
  // above the indexes' marks, capture's too, as they go.
  bool stepped_work_running();

  // Called by a stepped writer as its step ends, the shared connection still held: when the capture
  // writer wants the lock, it is owed one transaction and then the lock for `share` (a part of the
  // step's time) while it keeps asking, before the next step of ANY stepped writer, so that its
  // senders never wait long for room; after `limit` it is owed nothing (a transaction that never
  // comes). Two Duplicates and an import took their steps one after another and the capture writer,
  // which lets waiting writers in first, stored a fifth of what it stores beside one of them.
  void step_ended(std::chrono::steady_clock::duration share, std::chrono::milliseconds limit);

  // Called by a stepped writer before its step, holding no lock: returns once the capture writer
  // has had what it is owed (at once when it is owed nothing).
  void give_way();

  // Whether the capture writer is owed a turn now: a step that took the shared connection as the
  // last one ended lets it go and gives way.
  bool capture_owed();

  // Steps that listed rows another writer left above the listing table's mark (listing_rows.hpp):
  // every writer that lists its own rows as it goes leaves none, so that a listing never waits
  // for them. Counted for the tests that check it.
  void count_listing_catch_up() { listing_catch_ups_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t listing_catch_ups() const { return listing_catch_ups_.load(std::memory_order_relaxed); }

 private:
  int& count_of(Counter counter);

  std::mutex mutex_;  // guards every count and owed_
  std::condition_variable changed_;
  int waiting_ = 0;
  int stepping_ = 0;
  int stepped_work_ = 0;
  int capture_wanting_ = 0;
  std::uint64_t capture_turns_ = 0;  // capture transactions ended so far
  // Capture transactions begun so far. A step that ends holds the lock, so every transaction begun
  // before it has ended, even when its end is not counted yet: a transaction owed after a step is
  // one begun after it.
  std::uint64_t capture_began_ = 0;
  // What the capture writer is owed since the last step ended: a transaction begun after
  // `began_before` has ended, then the lock until `share_ends` while it keeps asking; nothing after
  // `given_up`.
  struct Owed {
    std::uint64_t began_before = 0;
    std::chrono::steady_clock::time_point share_ends;
    std::chrono::steady_clock::time_point given_up;
  };
  std::optional<Owed> owed_;
  std::atomic<std::uint64_t> listing_catch_ups_{0};
};

}  // namespace norvanta::storage
