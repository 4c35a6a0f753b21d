#pragma once
// The connections of one database file that only read (see `SharedDatabase::read`): at most
// `capacity` of them, opened as readers first need them (or all at once, `open_all`) and kept for
// the next reader. The most recently given back is lent first: its page cache is the warmest.
//
// A reader that finds every connection lent waits for one to come back; it never opens more, so
// the descriptors the pool takes are known before any client comes. A thread that already holds a
// connection of the pool is lent the same one again (its nested read shares the outer one's
// connection, and its snapshot when the outer read is in a transaction): it never waits for
// itself. A reader that has waited `kLongestWait` (every connection held by reads that wait on
// something else) is refused, and reads through the shared connection instead.
//
// Reads are meant to be short (heavy work reads in slices, see read_slices.hpp): the write-ahead
// log can start over only once every read of an older snapshot has ended, so the pool also tells
// when the oldest read still running began.

#include "storage/database.hpp"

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
  // How long a reader waits for a lent connection to come back before it is refused.
  static constexpr std::chrono::milliseconds kLongestWait{kBusyTimeoutMs};

  ReadPool(std::filesystem::path path, std::size_t capacity);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // The connection this thread already holds, an idle one, a newly opened one while fewer than the
  // capacity are open, or else the next one given back. The error of opening one, or of a wait that
  // ran out.
  std::expected<Connection*, std::string> take();
  // Given back by the thread that took it, once for every take. When its outermost read ends it is
  // brought back to autocommit: a transaction its reader left open is rolled back, which ends its
  // snapshot. One that cannot be brought there is closed instead.
  void give_back(Connection* connection);

  // Opens connections until the capacity is reached: the first error, with those opened kept.
  std::expected<void, std::string> open_all();

  std::size_t capacity() const { return capacity_; }
  // Connections open now, lent or idle.
  std::size_t opened() const;
  // Connections lent now: reads running, each of which may hold a snapshot.
  std::size_t lent() const;
  // When the longest-running read still lent a connection took it; none while none is lent.
  std::optional<std::chrono::steady_clock::time_point> oldest_read_began() const;
  // Readers that found every connection lent and waited (for tests and diagnostics).
  std::uint64_t waits() const;

 private:
  struct Pooled {
    std::unique_ptr<Connection> connection;
    std::optional<std::chrono::steady_clock::time_point> lent_since;  // none while idle
  };
  Pooled* find(const Connection* connection);
  // Under the mutex: an idle connection lent now, or null.
  Connection* lend_idle(std::chrono::steady_clock::time_point now);

  const std::filesystem::path path_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below; never held while SQLite works
  std::condition_variable given_back_;
  std::vector<Pooled> pooled_;
  std::vector<Connection*> idle_;  // the most recently given back last
  std::size_t opening_ = 0;  // being opened outside the mutex, counted against the capacity
  std::uint64_t waits_ = 0;
};

}  // namespace norvanta::storage
