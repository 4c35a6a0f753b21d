#pragma once
// The capture sink: gathers the capture events of each exchange into a pending traffic event,
// stores it when the exchange completes or fails, and counts it in its session. WebSocket
// connection and message events go straight to the WebSocket store; rule hits to the rules table.
//
// Thread-safe; called synchronously from the proxy's connection tasks and the dev data generator.
// Lock order: `pending_mutex_` first, then the database lock (only RulesApplied holds both);
// storing a finished exchange runs without the map lock.

#include "core/uuid.hpp"
#include "engine/capture_event.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace norvanta::engine {

class SessionManager final : public CaptureSink {
 public:
  explicit SessionManager(storage::SharedDatabase database) : database_(std::move(database)) {}

  // Never fails towards the caller: storage failures are reported on standard error as
  // "Norvanta: failed to persist ..." lines or dropped.
  void record_capture_event(CaptureEvent event) override;

  // Exchanges started and not yet completed or failed.
  std::size_t pending_count() const;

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

  storage::SharedDatabase database_;
  mutable std::mutex pending_mutex_;  // guards pending_
  std::unordered_map<Uuid, PendingTrafficEvent> pending_;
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
