#pragma once
// The capture sink: gathers the capture events of each exchange into a pending traffic event and,
// when the exchange completes or fails, hands it to the capture writer, which stores it and
// counts it in its session. WebSocket connection and message events and rule hits go to the
// writer too, in the order they arrive, so a connection row follows its handshake's event row
// and message rows follow their connection row.
//
// Thread-safe; called from the proxy's connection tasks and the dev data generator. Storing is
// not done on the caller's thread: `flush()` waits until everything handed over is stored, and
// senders await `wait_for_room()` before each exchange so that a writer that falls behind holds
// them back.
// Locks: `pending_mutex_` guards only the map and is never held while handing over to the writer;
// the database lock is taken by the writer's thread alone, so no caller ever waits on both.

#include "core/uuid.hpp"
#include "engine/capture_event.hpp"
#include "engine/capture_writer.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvanta::engine {

class SessionManager final : public CaptureSink {
 public:
  // `figures`, when given, keep count of every stored exchange (capture_writer.hpp).
  explicit SessionManager(storage::SharedDatabase database, CaptureQueueLimits limits = {},
                          std::shared_ptr<storage::TrafficFigures> figures = nullptr)
      : writer_(std::move(database), limits, std::move(figures)) {}

  // Never fails towards the caller: storage failures are reported on standard error as
  // "Norvanta: failed to persist ..." lines or dropped. Never waits on the writer.
  void record_capture_event(CaptureEvent event) override;

  // Returns once everything handed over before the call is stored (or its failure reported).
  // Blocks its thread: not for I/O threads.
  void flush() override;
  // Suspends the calling coroutine while the writer's queue is full.
  boost::asio::awaitable<void> wait_for_room() override { return writer_.wait_for_room(); }
  bool has_room() const { return writer_.has_room(); }
  // The writer hands each stored exchange's large bodies back here.
  BodyBufferPool* body_buffers() override { return &writer_.body_buffers(); }

  // Exchanges started and not yet completed or failed.
  std::size_t pending_count() const;
  // Transactions the capture writer has committed so far: it grows while traffic is stored.
  std::uint64_t stored_batches() const { return writer_.commits(); }
  // Exchanges and WebSocket records the writer could not store, with the latest report.
  CaptureFailures capture_failures() const { return writer_.failures(); }

 private:
  struct PendingTrafficEvent {
    storage::Request request;
    std::optional<storage::Response> response;
    std::vector<std::string> errors;
    std::vector<Uuid> rules_matched;
    std::vector<std::string> rule_effects;
    std::string process_source;
    std::optional<storage::TlsInfo> pending_tls;  // held until the next response head
    Uuid session_id;
    bool websocket_upgrade = false;
  };

  void apply(RequestStarted& event);
  void apply(RequestDetails& event);
  void apply(RequestBody& event);
  void apply(TlsDetails& event);
  void apply(ResponseStarted& event);
  void apply(ResponseBody& event);
  void apply(Completed& event);
  void apply(Failed& event);
  void apply(RulesApplied& event);
  void apply(WebSocketUpgrade& event);
  void apply(WebSocketOpened& event);
  void apply(WebSocketMessage& event);
  void apply(WebSocketClosed& event);
  void apply(WebSocketFailed& event);

  PendingTrafficEvent* find_pending(const Uuid& id);  // requires pending_mutex_
  void persist_traffic_event(const Uuid& id, PendingTrafficEvent pending, storage::ErrorState error_state);

  mutable std::mutex pending_mutex_;  // guards pending_
  std::unordered_map<Uuid, PendingTrafficEvent> pending_;
  CaptureWriter writer_;
};

// Scheme, host and port of a request URL: the URL's explicit port, else its scheme's default,
// else 80; a URL that does not parse gives "http", "" and 80.
struct UrlTarget {
  std::string scheme;
  std::string host;
  std::uint16_t port = 80;
};
UrlTarget url_target(std::string_view url);

}  // namespace norvanta::engine
