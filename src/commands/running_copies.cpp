#include "commands/running_copies.hpp"

#include <utility>

namespace norvanta::commands {

RunningCopies::Held::Held(std::shared_ptr<Counts> counts, const Uuid& source)
    : counts_(std::move(counts)), source_(source) {
  const std::lock_guard lock(counts_->mutex);
  ++counts_->running[source_];
}

RunningCopies::Held::~Held() {
  const std::lock_guard lock(counts_->mutex);
  if (--counts_->running[source_] == 0) counts_->running.erase(source_);
}

std::set<Uuid> RunningCopies::sources() const {
  const std::lock_guard lock(counts_->mutex);
  std::set<Uuid> sources;
  for (const auto& [source, count] : counts_->running) sources.insert(source);
  return sources;
}

}  // namespace norvanta::commands
