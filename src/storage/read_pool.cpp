#include "storage/read_pool.hpp"

#include <utility>

namespace norvanta::storage {
namespace {

// Read connections this thread holds now, of any pool: such a thread is never held back, since
// the read it is in would then wait for its own end.
thread_local int read_connections_on_this_thread = 0;

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> ReadPool::take() {
  // Counted as lent before it looks at the hold: once a hold is on, a look that finds no read lent
  // knows that none is about to begin either.
  lent_.fetch_add(1);
  if (holding_.load() && read_connections_on_this_thread == 0) {
    lent_.fetch_sub(1);
    wait_while_held();
    lent_.fetch_add(1);
  }
  auto taken = take_unheld();
  if (taken) {
    ++read_connections_on_this_thread;
  } else {
    lent_.fetch_sub(1);
  }
  return taken;
}

std::expected<std::unique_ptr<Connection>, std::string> ReadPool::take_unheld() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    ++opened_;
  }
  // Opened outside the mutex: other readers take idle connections meanwhile.
  auto opened = Connection::open_for_reading(path_);
  if (!opened) {
    std::lock_guard lock(mutex_);
    --opened_;
  }
  return opened;
}

void ReadPool::give_back(std::unique_ptr<Connection> connection) {
  // Every statement the reader took was reset as it went; a transaction it began is all that can
  // still hold a snapshot.
  if (!connection->in_autocommit()) (void)connection->execute("ROLLBACK");
  const bool reusable = connection->in_autocommit();
  --read_connections_on_this_thread;
  lent_.fetch_sub(1);
  std::lock_guard lock(mutex_);
  if (reusable) {
    idle_.push_back(std::move(connection));
  } else {
    --opened_;
  }
}

std::size_t ReadPool::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool ReadPool::hold_new_reads(std::chrono::milliseconds limit) {
  std::lock_guard lock(hold_mutex_);
  if (holding_.load(std::memory_order_relaxed)) return false;
  hold_limit_ = limit;
  hold_ends_at_.reset();
  holding_.store(true);
  return true;
}

void ReadPool::end_hold() {
  {
    std::lock_guard lock(hold_mutex_);
    holding_.store(false, std::memory_order_release);
  }
  hold_ended_.notify_all();
}

void ReadPool::wait_while_held() {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(hold_mutex_);
  if (!holding_.load(std::memory_order_relaxed)) return;
  ++holds_.reads;
  // Until a read waits, the hold costs nobody anything: it runs out a limit after the first one
  // began to wait, which leaves the reads already running the longest time to end.
  if (!hold_ends_at_) hold_ends_at_ = began + hold_limit_;
  const bool ended = hold_ended_.wait_until(lock, *hold_ends_at_, [&] { return !holding_.load(std::memory_order_relaxed); });
  if (!ended) {
    // The hold ran out: it ends for every reader at once.
    holding_.store(false, std::memory_order_release);
    hold_ended_.notify_all();
  }
  holds_.waited += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
}

ReadPool::Holds ReadPool::holds() const {
  std::lock_guard lock(hold_mutex_);
  return holds_;
}

// ---- ReadConnection ----

ReadConnection::ReadConnection(std::shared_ptr<ReadPool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), borrowed_(std::move(connection)), connection_(borrowed_.get()) {}

ReadConnection::ReadConnection(LockedConnection shared) : shared_(std::move(shared)), connection_(&**shared_) {}

ReadConnection::ReadConnection(ReadConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      borrowed_(std::move(other.borrowed_)),
      shared_(std::move(other.shared_)),
      connection_(other.connection_) {
  other.shared_.reset();
}

ReadConnection::~ReadConnection() {
  if (borrowed_) pool_->give_back(std::move(borrowed_));
}

}  // namespace norvanta::storage
