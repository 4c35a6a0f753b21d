// The running sends and their cancellation signals.

#include "composer/in_flight.hpp"

#include <utility>

namespace norvanta::composer {

void CancelChannel::send(bool value) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    value_ = value;
    ++version_;
    if (on_change_) {
      seen_ = version_;
      notify = std::exchange(on_change_, nullptr);
    }
  }
  if (notify) notify();
}

void CancelChannel::listen(std::function<void()> on_change) {
  {
    std::lock_guard lock(mutex_);
    if (version_ == seen_) {
      on_change_ = std::move(on_change);
      return;
    }
    seen_ = version_;
  }
  on_change();
}

void CancelChannel::stop_listening() {
  std::lock_guard lock(mutex_);
  on_change_ = nullptr;
}

SendRegistration::~SendRegistration() { release(); }

void SendRegistration::release() {
  // A send still running here has lost its caller: it stops rather than run on unseen.
  if (channel_) {
    channel_->send(true);
    channel_->stop_listening();
  }
  if (table_) std::exchange(table_, nullptr)->remove(id_);
}

std::optional<SendRegistration> InFlightExecutions::register_send(const Uuid& id) {
  auto channel = std::make_shared<CancelChannel>();
  {
    std::lock_guard lock(mutex_);
    if (!taken_.insert(id).second) return std::nullopt;
    sends_.emplace(id, channel);
  }
  return SendRegistration(shared_from_this(), id, std::move(channel));
}

bool InFlightExecutions::cancel(const Uuid& id) {
  std::lock_guard lock(mutex_);
  auto it = sends_.find(id);
  if (it == sends_.end()) return false;
  it->second->send(true);
  return true;
}

bool InFlightExecutions::contains(const Uuid& id) {
  std::lock_guard lock(mutex_);
  return sends_.contains(id);
}

void InFlightExecutions::remove(const Uuid& id) {
  std::lock_guard lock(mutex_);
  sends_.erase(id);
}

}  // namespace norvanta::composer
