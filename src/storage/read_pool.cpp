#include "storage/read_pool.hpp"

#include <algorithm>
#include <utility>

namespace norvanta::storage {
namespace {

// The read connections this thread holds now, one at most per pool, with how many reads of the
// thread share it.
struct HeldHere {
  const ReadPool* pool;
  Connection* connection;
  int reads;
};
thread_local std::vector<HeldHere> held_here;

HeldHere* held_by_this_thread(const ReadPool* pool) {
  const auto found = std::ranges::find(held_here, pool, &HeldHere::pool);
  return found == held_here.end() ? nullptr : &*found;
}

// A new read connection, or null with the error of opening it.
std::unique_ptr<Connection> open_reader(const std::filesystem::path& path, std::string& error) {
  auto opened = Connection::open_for_reading(path);
  if (opened) return std::move(*opened);
  error = std::move(opened.error());
  return nullptr;
}

}  // namespace

ReadPool::ReadPool(std::filesystem::path path, std::size_t capacity)
    : path_(std::move(path)), capacity_(std::max<std::size_t>(capacity, 1)) {}

ReadPool::~ReadPool() = default;

ReadPool::Pooled* ReadPool::find(const Connection* connection) {
  const auto found = std::ranges::find_if(pooled_, [&](const Pooled& p) { return p.connection.get() == connection; });
  return found == pooled_.end() ? nullptr : &*found;
}

Connection* ReadPool::lend_idle(std::chrono::steady_clock::time_point now) {
  if (idle_.empty()) return nullptr;
  Connection* connection = idle_.back();
  idle_.pop_back();
  find(connection)->lent_since = now;
  return connection;
}

std::expected<Connection*, std::string> ReadPool::take() {
  if (auto* held = held_by_this_thread(this)) {
    ++held->reads;
    return held->connection;
  }
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  bool waited = false;
  Connection* lent = nullptr;
  while (true) {
    lent = lend_idle(std::chrono::steady_clock::now());
    if (lent != nullptr) break;
    if (pooled_.size() + opening_ < capacity_) {
      ++opening_;
      lock.unlock();
      // Opened outside the mutex: other readers take the connections given back meanwhile.
      std::string error;
      auto opened = open_reader(path_, error);
      lock.lock();
      --opening_;
      if (!opened) {
        given_back_.notify_one();  // its room is free again for a reader that waits
        return std::unexpected(std::move(error));
      }
      lent = opened.get();
      pooled_.push_back({std::move(opened), std::chrono::steady_clock::now()});
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("every read connection stayed lent"));
    if (!waited) {
      waited = true;
      ++waits_;
    }
    given_back_.wait_until(lock, deadline);
  }
  lock.unlock();
  held_here.push_back({this, lent, 1});
  return lent;
}

void ReadPool::give_back(Connection* connection) {
  auto* held = held_by_this_thread(this);
  if (held != nullptr && --held->reads > 0) return;  // a nested read ended: the outer one goes on
  if (held != nullptr) std::erase_if(held_here, [&](const HeldHere& h) { return h.pool == this; });
  // Every statement the reader took was reset as it went; a transaction it began is all that can
  // still hold a snapshot.
  if (!connection->in_autocommit()) (void)connection->execute("ROLLBACK");
  const bool reusable = connection->in_autocommit();
  std::unique_ptr<Connection> closed;
  {
    std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(pooled_, [&](const Pooled& p) { return p.connection.get() == connection; });
    if (found == pooled_.end()) return;
    if (reusable) {
      found->lent_since.reset();
      idle_.push_back(connection);
    } else {
      closed = std::move(found->connection);
      pooled_.erase(found);
    }
  }
  given_back_.notify_one();
}

std::expected<void, std::string> ReadPool::open_all() {
  std::vector<std::unique_ptr<Connection>> opened;
  std::size_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    const std::size_t open_now = pooled_.size() + opening_;
    if (open_now >= capacity_) return {};
    wanted = capacity_ - open_now;
    opening_ += wanted;
  }
  std::expected<void, std::string> outcome;
  for (std::size_t i = 0; i < wanted && outcome; ++i) {
    if (auto connection = Connection::open_for_reading(path_)) {
      opened.push_back(std::move(*connection));
    } else {
      outcome = std::unexpected(std::move(connection.error()));
    }
  }
  {
    std::lock_guard lock(mutex_);
    opening_ -= wanted;
    for (auto& connection : opened) {
      idle_.insert(idle_.begin(), connection.get());  // the warm ones stay first in line
      pooled_.push_back({std::move(connection), std::nullopt});
    }
  }
  given_back_.notify_all();
  return outcome;
}

std::size_t ReadPool::opened() const {
  std::lock_guard lock(mutex_);
  return pooled_.size();
}

std::size_t ReadPool::lent() const {
  std::lock_guard lock(mutex_);
  return pooled_.size() - idle_.size();
}

std::optional<std::chrono::steady_clock::time_point> ReadPool::oldest_read_began() const {
  std::lock_guard lock(mutex_);
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& p : pooled_) {
    if (p.lent_since && (!oldest || *p.lent_since < *oldest)) oldest = p.lent_since;
  }
  return oldest;
}

std::uint64_t ReadPool::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

// ---- ReadConnection ----

ReadConnection::ReadConnection(std::shared_ptr<ReadPool> pool, Connection& connection)
    : pool_(std::move(pool)), connection_(&connection) {}

ReadConnection::ReadConnection(LockedConnection shared) : shared_(std::move(shared)), connection_(&**shared_) {}

ReadConnection::ReadConnection(ReadConnection&& other) noexcept
    : pool_(std::move(other.pool_)), shared_(std::move(other.shared_)), connection_(other.connection_) {
  other.shared_.reset();
}

ReadConnection::~ReadConnection() {
  if (pool_) pool_->give_back(connection_);
}

}  // namespace norvanta::storage
