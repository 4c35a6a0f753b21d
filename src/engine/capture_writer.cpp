#include "engine/capture_writer.hpp"

#include "storage/rules_table.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/websocket_storage.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

namespace norvanta::engine {
namespace {

using storage::Connection;
using storage::StorageError;
using storage::StorageResult;

constexpr std::string_view kSavepoint = "SAVEPOINT capture_record";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO capture_record";
constexpr std::string_view kReleaseSavepoint = "RELEASE capture_record";

// What a queued record costs besides its bodies, for the queue's byte bound.
constexpr std::uint64_t kRecordOverheadBytes = 512;

std::uint64_t held_bytes(const storage::Body& body) {
  const auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  return loaded ? loaded->bytes.size() : 0;
}

std::uint64_t weight(const CaptureWrite& record) {
  std::uint64_t bytes = kRecordOverheadBytes;
  if (const auto* exchange = std::get_if<FinishedExchange>(&record)) {
    bytes += held_bytes(exchange->event.request.body);
    if (exchange->event.response) bytes += held_bytes(exchange->event.response->body);
  } else if (const auto* message = std::get_if<WebSocketMessage>(&record)) {
    bytes += held_bytes(message->message.body);
  }
  return bytes;
}

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

storage::SessionExchange counted_exchange(const storage::TrafficEvent& event) {
  return storage::SessionExchange{
      .response_size_bytes = event.response ? event.response->size_bytes : 0,
      .erroneous = event.error_state != storage::ErrorState::None,
      .stored_at = now_utc(),
  };
}

// Each write returns the error that refuses the record (its savepoint is then rolled back), or
// none; failures the sink ignores are not errors here.

std::optional<StorageError> write_record(Connection& connection, const FinishedExchange& record) {
  // Stored and counted together; the counters go up by one atomic UPDATE that never touches the
  // name, and a session that does not exist refuses the event through its foreign key. Captured
  // exchanges carry fresh ids, so nothing stored is replaced: an id already taken is refused.
  auto saved =
      storage::insert_and_count_new_traffic_event(connection, record.event, counted_exchange(record.event));
  if (!saved) return saved.error();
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
  // Counters are read, raised and written back; the one writer makes that safe.
  auto row = storage::load_ws_connection(connection, record.connection_id);
  if (!row) return std::nullopt;
  row->message_count += 1;
  if (message.direction == storage::WsDirection::ClientToServer) {
    row->bytes_sent += message.size_bytes;
  } else {
    row->bytes_received += message.size_bytes;
  }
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
  (void)storage::update_ws_connection(connection, *row);
  return std::nullopt;
}

// The standard-error line for a refused record; kinds without one fail silently.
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

std::optional<StorageError> write_any(Connection& connection, const CaptureWrite& record) {
  return std::visit([&](const auto& r) { return write_record(connection, r); }, record);
}

// Writes every record with no savepoint in between, the quick way for the usual batch in which
// nothing is refused. The first refusal abandons the transaction, so nothing of the batch is kept.
StorageResult<void> write_all_or_nothing(Connection& connection, const std::vector<CaptureWrite>& batch) {
  return connection.in_transaction([&]() -> StorageResult<void> {
    for (const auto& record : batch) {
      if (auto refused = write_any(connection, record)) return std::unexpected(std::move(*refused));
    }
    return {};
  });
}

// Writes one record inside its own savepoint: a refused record is rolled back alone and its line
// added to `lines`. An error returned here means the enclosing transaction cannot go on.
StorageResult<void> write_in_savepoint(Connection& connection, const CaptureWrite& record,
                                       std::vector<std::string>& lines) {
  if (auto opened = connection.execute(kSavepoint); !opened) return opened;
  const std::optional<StorageError> refused = write_any(connection, record);
  if (refused) {
    // Fails when the refusal ended the whole transaction (the library does that for some errors).
    if (!connection.execute(kRollbackToSavepoint)) return std::unexpected(*refused);
  }
  if (auto released = connection.execute(kReleaseSavepoint); !released) {
    return refused ? std::unexpected(*refused) : released;
  }
  if (refused) {
    if (auto line = failure_line(record, *refused)) lines.push_back(std::move(*line));
  }
  return {};
}

// Writes the batch in one transaction, each record in its own savepoint, so that only refused
// records are left out; their lines go to `lines`.
StorageResult<void> write_each_in_savepoint(Connection& connection, const std::vector<CaptureWrite>& batch,
                                            std::vector<std::string>& lines) {
  return connection.in_transaction([&]() -> StorageResult<void> {
    for (const auto& record : batch) {
      if (auto kept = write_in_savepoint(connection, record, lines); !kept) return kept;
    }
    return {};
  });
}

}  // namespace

CaptureWriter::CaptureWriter(storage::SharedDatabase database, CaptureQueueLimits limits)
    : database_(std::move(database)), limits_(limits), thread_([this] { run(); }) {}

CaptureWriter::~CaptureWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  has_work_.notify_one();
  thread_.join();
}

void CaptureWriter::submit(CaptureWrite record) {
  const std::uint64_t bytes = weight(record);
  {
    std::unique_lock lock(mutex_);
    has_room_.wait(lock, [&] {
      return queue_.empty() || (queue_.size() < limits_.max_records && queued_bytes_ + bytes <= limits_.max_bytes);
    });
    queue_.push_back(std::move(record));
    queued_bytes_ += bytes;
    ++submitted_;
  }
  has_work_.notify_one();
}

void CaptureWriter::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = submitted_;
  finished_changed_.wait(lock, [&] { return finished_ >= target; });
}

std::size_t CaptureWriter::queued_records() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void CaptureWriter::run() {
  std::vector<CaptureWrite> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      has_work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
      queued_bytes_ = 0;
    }
    has_room_.notify_all();
    write(batch);
    {
      std::lock_guard lock(mutex_);
      finished_ += batch.size();
    }
    finished_changed_.notify_all();
    batch.clear();
  }
}

void CaptureWriter::write(const std::vector<CaptureWrite>& batch) {
  std::vector<std::string> lines;
  {
    auto connection = database_.lock();
    // A savepoint per record costs a copy of every page it touches, so they are only paid for
    // when a batch holds a refused record.
    if (write_all_or_nothing(*connection, batch)) return;
    if (!write_each_in_savepoint(*connection, batch, lines)) {
      // Nothing of the batch was kept (a failed commit, or an error that ends the transaction):
      // each record is written again in a transaction of its own, as if it had come alone, so
      // only the record at fault is lost and reported.
      lines.clear();
      for (const auto& record : batch) {
        auto written = connection->in_transaction([&] { return write_in_savepoint(*connection, record, lines); });
        if (!written) {
          if (auto line = failure_line(record, written.error())) lines.push_back(std::move(*line));
        }
      }
    }
  }
  for (const auto& line : lines) report(line);
}

}  // namespace norvanta::engine
