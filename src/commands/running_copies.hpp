#pragma once
// The sessions whose Duplicate runs, counted per source session: a copy counts from the start of
// its command to its answer, whatever ends it. `list_sessions` marks their rows, so that a page
// opened (or reloaded) while a copy runs shows it. Copies of the same session may run side by
// side; the session is being copied until the last of them ends.

#include "core/uuid.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace norvanta::commands {

class RunningCopies {
  struct Counts {
    std::mutex mutex;
    std::map<Uuid, int> running;
  };

 public:
  // One running copy of a session: it counts for as long as it is held.
  class Held {
   public:
    Held(std::shared_ptr<Counts> counts, const Uuid& source);
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    std::shared_ptr<Counts> counts_;
    Uuid source_;
  };

  Held hold(const Uuid& source) { return Held(counts_, source); }
  // The sessions with at least one copy running now.
  std::set<Uuid> sources() const;

 private:
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace norvanta::commands
