#include "engine/capture_records.hpp"

#include "storage/rules_table.hpp"
#include "storage/sql_integer.hpp"
#include "storage/websocket_storage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

namespace norvanta::engine {
namespace {

using storage::Connection;
using storage::StorageError;
using storage::StorageResult;

constexpr std::string_view kSavepoint = "SAVEPOINT capture_record";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO capture_record";
constexpr std::string_view kReleaseSavepoint = "RELEASE capture_record";

storage::SessionExchange counted_exchange(const storage::TrafficEvent& event) {
  return storage::SessionExchange{
      .response_size_bytes = event.response ? event.response->size_bytes : 0,
      .erroneous = event.error_state != storage::ErrorState::None,
      .stored_at = now_utc(),
  };
}

std::optional<StorageError> write_record(Connection& connection, const FinishedExchange& record,
                                         SessionTallies& tallies) {
  // Stored and then counted with the other exchanges of its transaction; a session that does not
  // exist refuses the event through its foreign key. Captured exchanges carry fresh ids, so
  // nothing stored is replaced: an id already taken is refused.
  auto saved = storage::insert_new_traffic_event(connection, record.event);
  if (!saved) return saved.error();
  tallies.add(record.event, *saved);
  return std::nullopt;
}

std::optional<StorageError> write_record(Connection& connection, const RuleHits& record) {
  for (const auto& rule_id : record.rule_ids) (void)storage::record_rule_hit(connection, rule_id);
  return std::nullopt;
}

std::optional<StorageError> write_record(Connection& connection, const WebSocketOpened& record) {
  storage::WsConnection row;
  row.id = record.connection_id;
  row.traffic_event_id = record.traffic_event_id;
  row.url = record.url;
  row.host = record.host;
  row.port = record.port;
  row.scheme = record.scheme;
  row.protocol = record.protocol;
  row.handshake_at = record.opened_at;
  row.connected_at = record.opened_at;
  row.status = storage::WsConnectionStatus::Open;
  auto inserted = storage::insert_ws_connection(connection, row);
  if (!inserted) return inserted.error();
  return std::nullopt;
}

std::optional<StorageError> write_record(Connection& connection, const WebSocketMessage& record) {
  const storage::WsMessage& message = record.message;
  if (auto inserted = storage::insert_ws_message(connection, message); !inserted) return inserted.error();
  // Counters are read, raised and written back; the one writer makes that safe. The byte counts
  // saturate at 2^63−1 as the store's sums do, so that a connection of such sizes stays readable.
  auto row = storage::load_ws_connection(connection, record.connection_id);
  if (!row) return std::nullopt;
  row->message_count += 1;
  std::uint64_t& counter =
      message.direction == storage::WsDirection::ClientToServer ? row->bytes_sent : row->bytes_received;
  counter = storage::saturating_size_sum(counter, message.size_bytes);
  (void)storage::update_ws_connection(connection, *row);
  return std::nullopt;
}

std::optional<StorageError> write_record(Connection& connection, const WebSocketClosed& record) {
  auto row = storage::load_ws_connection(connection, record.connection_id);
  if (!row) return std::nullopt;
  row->status = storage::WsConnectionStatus::Closed;
  row->disconnected_at = record.closed_at;
  row->close_info = storage::WsCloseInfo{record.code, record.reason, record.initiator};
  (void)storage::update_ws_connection(connection, *row);
  return std::nullopt;
}

std::optional<StorageError> write_record(Connection& connection, const WebSocketFailed& record) {
  auto row = storage::load_ws_connection(connection, record.connection_id);
  if (!row) return std::nullopt;
  row->status = storage::WsConnectionStatus::Failed;
  row->disconnected_at = record.failed_at;
  row->error = record.error;
  (void)storage::update_ws_connection(connection, *row);
  return std::nullopt;
}

}  // namespace

SessionTallies::SessionTallies(const storage::TrafficFigures* figures) {
  if (figures != nullptr) stored_ = figures->begin_batch();
}

void SessionTallies::add(const storage::TrafficEvent& event, const storage::StoredEventRows& rows) {
  totals_[event.session_id].add(counted_exchange(event));
  listing_.add(event, rows);
  stored_.add(event, rows);
}

void SessionTallies::absorb(SessionTallies&& other) {
  for (const auto& [session_id, totals] : other.totals_) totals_[session_id].add(totals);
  listing_.append(std::move(other.listing_));
  stored_.absorb(std::move(other.stored_));
}

StorageResult<void> SessionTallies::write(Connection& connection) const {
  for (const auto& [session_id, totals] : totals_) {
    auto counted = storage::count_stored_exchanges(connection, session_id, totals);
    if (!counted && counted.error().kind != StorageError::Kind::NotFound) return counted;
  }
  listing_.write(connection);
  return {};
}

std::optional<std::string> failure_line(const CaptureWrite& record, const StorageError& error) {
  if (const auto* exchange = std::get_if<FinishedExchange>(&record)) {
    return fmt::format("Norvanta: failed to persist traffic event {}: {}", exchange->event.id.to_string(),
                       error.display());
  }
  if (const auto* opened = std::get_if<WebSocketOpened>(&record)) {
    return fmt::format("Norvanta: failed to persist WebSocket connection {}: {}", opened->connection_id.to_string(),
                       error.display());
  }
  if (const auto* message = std::get_if<WebSocketMessage>(&record)) {
    return fmt::format("Norvanta: failed to persist WebSocket message on connection {}: {}",
                       message->connection_id.to_string(), error.display());
  }
  return std::nullopt;
}

std::optional<StorageError> write_any(Connection& connection, const CaptureWrite& record, SessionTallies& tallies) {
  return std::visit(
      [&](const auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, FinishedExchange>) {
          return write_record(connection, r, tallies);
        } else {
          return write_record(connection, r);
        }
      },
      record);
}

StorageResult<void> write_in_savepoint(Connection& connection, const CaptureWrite& record, SessionTallies& tallies,
                                       std::vector<std::string>& lines) {
  if (auto opened = connection.execute(kSavepoint); !opened) return opened;
  SessionTallies own;
  const std::optional<StorageError> refused = write_any(connection, record, own);
  if (refused) {
    // Fails when the refusal ended the whole transaction (the library does that for some errors).
    if (!connection.execute(kRollbackToSavepoint)) return std::unexpected(*refused);
  }
  if (auto released = connection.execute(kReleaseSavepoint); !released) {
    return refused ? std::unexpected(*refused) : released;
  }
  if (refused) {
    if (auto line = failure_line(record, *refused)) lines.push_back(std::move(*line));
  } else {
    tallies.absorb(std::move(own));  // counted only once it is kept
  }
  return {};
}

// Puts each run of consecutive finished exchanges in the order of their ids. The ids are random,
// so every exchange lands somewhere else in the indexes keyed by them; in id order the inserts of
// one transaction walk each index once from start to end instead of jumping about. Only exchanges
// move, and only among themselves: every other record keeps its place relative to them, so a
// WebSocket record still follows the exchange it belongs to.
void order_exchanges_by_id(std::span<QueuedWrite> batch) {
  const auto is_exchange = [](const QueuedWrite& queued) {
    return std::holds_alternative<FinishedExchange>(queued.record);
  };
  const auto by_id = [](const QueuedWrite& a, const QueuedWrite& b) {
    return std::get<FinishedExchange>(a.record).event.id < std::get<FinishedExchange>(b.record).event.id;
  };
  auto run_start = batch.begin();
  while (run_start != batch.end()) {
    run_start = std::find_if(run_start, batch.end(), is_exchange);
    const auto run_end = std::find_if_not(run_start, batch.end(), is_exchange);
    std::stable_sort(run_start, run_end, by_id);  // a repeated id keeps its order: the first one stored wins
    run_start = run_end;
  }
}

}  // namespace norvanta::engine
