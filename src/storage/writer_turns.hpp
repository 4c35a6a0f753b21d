#pragma once
// Turns between the process's writers to one database file. SQLite lets a waiting writer in only
// when its busy handler happens to wake while no one holds the write lock; the capture writer
// under load begins its next transaction microseconds after committing the last, so a command's
// write could wait out the whole busy timeout and fail with "database is locked". A command that
// asks for the write lock says so here while it waits, and the capture writer lets it in before
// beginning its next transaction.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvanta::storage {

class WriterTurns {
 public:
  // Held by a writer from the moment it asks for the write lock until it has it or gives up.
  class Waiting {
   public:
    explicit Waiting(WriterTurns& turns);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    WriterTurns& turns_;
  };

  // Returns once no writer waits for the write lock, or after `limit` (a waiting writer gives up
  // within its own busy timeout, so the limit only bounds a wait that should not happen).
  void let_waiting_writers_in(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;  // guards waiting_
  std::condition_variable none_waiting_;
  int waiting_ = 0;
};

}  // namespace norvanta::storage
