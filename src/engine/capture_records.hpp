#pragma once
// The records the capture writer stores, and how one is written into its open transaction: each
// kind by its own repository call, a refused one rolled back alone inside its own savepoint, and the
// exchanges' session counters and listing rows tallied for one update at the transaction's end.

#include "engine/capture_event.hpp"
#include "storage/database.hpp"
#include "storage/listing_rows.hpp"
#include "storage/traffic_figures.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_persistence.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace norvanta::engine {

// A finished exchange: stored and counted in its session (one atomic counter update).
struct FinishedExchange {
  storage::TrafficEvent event;
};

// Rule ids whose hit counts each go up by one, repeats included.
struct RuleHits {
  std::vector<Uuid> rule_ids;
};

using CaptureWrite =
    std::variant<FinishedExchange, RuleHits, WebSocketOpened, WebSocketMessage, WebSocketClosed, WebSocketFailed>;

// A record in the writer's hands with its place in the order of submission. The writer stores
// the records it takes together in another order than they came, so what is stored is told by
// place, not by count: a record submitted after a flush began may be stored before one submitted
// ahead of it.
struct QueuedWrite {
  CaptureWrite record;
  std::uint64_t place = 0;
};

// What the exchanges written in one transaction add to each session's counters, and to the
// listing table: one UPDATE per session at the end of the transaction instead of one per
// exchange, and the listing's rows from the values stored; and what they add to the figures kept
// in memory, once the transaction has committed.
class SessionTallies {
 public:
  SessionTallies() = default;
  // Begun before the transaction commits, for the kept figures (none: nothing kept).
  explicit SessionTallies(const storage::TrafficFigures* figures);
  void add(const storage::TrafficEvent& event, const storage::StoredEventRows& rows);
  // Adds what `other` tallied (a record's own, once it is kept).
  void absorb(SessionTallies&& other);
  // A session that cannot be found any more is left alone, as for a single exchange.
  storage::StorageResult<void> write(storage::Connection& connection) const;
  // The exchanges for the kept figures, once the transaction has committed.
  storage::TrafficFigures::Batch take_stored() { return std::move(stored_); }

 private:
  std::unordered_map<Uuid, storage::SessionExchangeTotals> totals_;
  storage::TransactionListingRows listing_;
  storage::TrafficFigures::Batch stored_;
};

// Writes one record into the open transaction: the error that refuses it, or none (failures that
// capture ignores are not errors here). An exchange is tallied in `tallies`.
std::optional<storage::StorageError> write_any(storage::Connection& connection, const CaptureWrite& record,
                                               SessionTallies& tallies);

// Writes one record inside its own savepoint: a refused record is rolled back alone and its line
// added to `lines`. An error returned here means the enclosing transaction cannot go on.
storage::StorageResult<void> write_in_savepoint(storage::Connection& connection, const CaptureWrite& record,
                                                SessionTallies& tallies, std::vector<std::string>& lines);

// The standard-error line for a refused record; kinds without one fail silently.
std::optional<std::string> failure_line(const CaptureWrite& record, const storage::StorageError& error);

// Puts each run of consecutive finished exchanges in the order of their ids (see the source).
void order_exchanges_by_id(std::span<QueuedWrite> batch);

}  // namespace norvanta::engine
