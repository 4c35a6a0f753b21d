#pragma once
// Work on whole sessions that goes on after their command has answered, on a thread of its own:
// deleting the rows of the sessions marked as being deleted (session_removal.hpp), so that a delete
// or Clear All answers as soon as its sessions are marked and unseen. Sessions go one after
// another, each in steps; asked again meanwhile, it looks once more when it is done. Stopping (its `stop` or its end) ends it at the next step: what is left stays marked,
// and the next start's upkeep deletes it.

#include "storage/database.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace norvanta::storage {

class SessionUpkeep {
 public:
  // Begins with the sessions already marked, and the copies a stopped program left unfinished,
  // which it marks as being deleted first.
  SessionUpkeep(SharedDatabase database, StopEarly stop);
  ~SessionUpkeep();
  SessionUpkeep(const SessionUpkeep&) = delete;
  SessionUpkeep& operator=(const SessionUpkeep&) = delete;

  // Sessions were marked as being deleted: deletes them, after what it is doing now.
  void remove_marked();

 private:
  void run();
  bool stopping() const;

  SharedDatabase database_;
  StopEarly stop_;
  mutable std::mutex mutex_;  // guards removal_wanted_, ending_
  std::condition_variable changed_;
  bool removal_wanted_ = false;
  bool ending_ = false;
  std::thread thread_;  // started last
};

}  // namespace norvanta::storage
