#include "storage/read_pool.hpp"

#include <utility>

namespace norvanta::storage {

std::expected<std::unique_ptr<Connection>, std::string> ReadPool::take() {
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
