#pragma once
// The running sends: each send's `CancelChannel`, registered under its execution id in the
// application state's `InFlightExecutions` for as long as the send runs, so that a cancel command
// can reach it.
//
// Lock order: the table's mutex, then a channel's mutex. Neither is held across a wait or while
// the database lock is taken.

#include "core/uuid.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace norvanta::composer {

// A change signal carrying one flag (false at first). Every store counts as a change, even of an
// equal value; a change made before the send starts listening is still seen.
class CancelChannel {
 public:
  void send(bool value);
  // Calls `on_change` once, at the first change not yet seen (at once when one already happened).
  // It runs on the thread that stores the change and must only post work elsewhere.
  void listen(std::function<void()> on_change);
  // Stops listening; a later change reaches nobody.
  void stop_listening();

 private:
  std::mutex mutex_;  // guards the members below
  std::uint64_t version_ = 0;
  std::uint64_t seen_ = 0;
  bool value_ = false;
  std::function<void()> on_change_;
};

class InFlightExecutions;

// One send's entry in the table, removed when this goes, however the send ends (its caller
// leaving included).
class SendRegistration {
 public:
  SendRegistration(std::shared_ptr<InFlightExecutions> table, Uuid id, std::shared_ptr<CancelChannel> channel)
      : table_(std::move(table)), id_(id), channel_(std::move(channel)) {}
  SendRegistration(SendRegistration&& other) noexcept = default;
  SendRegistration& operator=(SendRegistration&&) = delete;
  ~SendRegistration();

  const Uuid& id() const { return id_; }
  const std::shared_ptr<CancelChannel>& channel() const { return channel_; }
  // Removes the entry now (idempotent).
  void release();

 private:
  std::shared_ptr<InFlightExecutions> table_;
  Uuid id_;
  std::shared_ptr<CancelChannel> channel_;
};

class InFlightExecutions : public std::enable_shared_from_this<InFlightExecutions> {
 public:
  // Registers a new channel under `id`; none when a send of this run, running or finished,
  // already took the id (its history row is keyed by it).
  std::optional<SendRegistration> register_send(const Uuid& id);
  // Stores true into the send's channel; false when no send holds the id.
  bool cancel(const Uuid& id);
  bool contains(const Uuid& id);

 private:
  friend class SendRegistration;
  void remove(const Uuid& id);

  std::mutex mutex_;  // guards sends_ and taken_
  std::unordered_map<Uuid, std::shared_ptr<CancelChannel>> sends_;
  std::unordered_set<Uuid> taken_;
};

}  // namespace norvanta::composer
