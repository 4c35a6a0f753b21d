#pragma once
// The connections of one database file that only read (see `SharedDatabase::read`). One is opened
// when a reader finds none idle, so there are as many as threads have read at once, and each is
// kept for the next reader. The most recently given back is lent first: its page cache is the
// warmest.

#include "storage/database.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvanta::storage {

class ReadPool {
 public:
  explicit ReadPool(std::filesystem::path path) : path_(std::move(path)) {}

  // An idle connection, or a newly opened one (the error of opening it).
  std::expected<std::unique_ptr<Connection>, std::string> take();
  // Takes a lent connection back, in autocommit: a transaction its reader left open is rolled back,
  // which ends its snapshot. One that cannot be brought there is closed instead.
  void give_back(std::unique_ptr<Connection> connection);
  // Connections open now, lent or idle.
  std::size_t opened() const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex mutex_;  // guards idle_ and opened_; never held while SQLite works
  std::vector<std::unique_ptr<Connection>> idle_;  // the most recently given back last
  std::size_t opened_ = 0;
};

}  // namespace norvanta::storage
