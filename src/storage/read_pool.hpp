#pragma once
// The connections of one database file that only read (see `SharedDatabase::read`). One is opened
// when a reader finds none idle, so there are as many as threads have read at once, and each is
// kept for the next reader. The most recently given back is lent first: its page cache is the
// warmest.
//
// While the write-ahead log must start over and reads of older snapshots keep it from doing so,
// the checkpointer holds new reads back at their start (`hold_new_reads`), so that the reads
// already running end and release their snapshots; reads back to back would otherwise always
// leave one in the way. The hold is short: it ends when the checkpointer ends it, or for every
// reader at once when the first one held has waited `limit`, and a thread that already holds a read connection is never held (its
// outer read would wait for itself).

#include "storage/database.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace norvanta::storage {

class ReadPool {
 public:
  explicit ReadPool(std::filesystem::path path) : path_(std::move(path)) {}

  // An idle connection, or a newly opened one (the error of opening it). Waits first while new
  // reads are held, unless this thread already holds a read connection.
  std::expected<std::unique_ptr<Connection>, std::string> take();
  // Takes a lent connection back, in autocommit: a transaction its reader left open is rolled back,
  // which ends its snapshot. One that cannot be brought there is closed instead.
  void give_back(std::unique_ptr<Connection> connection);
  // Connections open now, lent or idle.
  std::size_t opened() const;
  // Connections lent now: reads running, each of which may hold a snapshot.
  std::size_t lent() const { return lent_.load(); }

  // Holds new reads back until `end_hold`, or until `limit` after the first read held began to wait
  // (a read never waits longer); false when a hold is already on.
  bool hold_new_reads(std::chrono::milliseconds limit);
  void end_hold();
  // Whether a hold is on: false once it was ended or ran out.
  bool holding() const { return holding_.load(); }

  // Reads held back so far (counted as their wait begins), and the time they were held in all (for
  // tests and diagnostics).
  struct Holds {
    std::uint64_t reads = 0;
    std::chrono::nanoseconds waited{};
  };
  Holds holds() const;

 private:
  std::expected<std::unique_ptr<Connection>, std::string> take_unheld();
  void wait_while_held();

  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards idle_ and opened_; never held while SQLite works
  std::vector<std::unique_ptr<Connection>> idle_;  // the most recently given back last
  std::size_t opened_ = 0;
  std::atomic<std::size_t> lent_ = 0;

  // Read on every take without the mutex; changed under hold_mutex_ only.
  std::atomic<bool> holding_ = false;
  mutable std::mutex hold_mutex_;  // guards hold_limit_, hold_ends_at_ and holds_
  std::condition_variable hold_ended_;
  std::chrono::milliseconds hold_limit_{};
  std::optional<std::chrono::steady_clock::time_point> hold_ends_at_;
  Holds holds_;
};

}  // namespace norvanta::storage
