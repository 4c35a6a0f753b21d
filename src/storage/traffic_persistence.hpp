#pragma once
// The write side of the traffic store: saving a whole exchange in one transaction, the user's
// edits of a stored event (tags, notes, bookmark), and the per-session counters of stored
// exchanges.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::storage {

// Stores the event row, request, response, headers, cookies, query parameters and errors in one
// transaction. A second save of the same id replaces everything but session, creation time,
// bookmark and tags. The event's session must exist (foreign key).
StorageResult<void> save_traffic_event(const SharedDatabase& database, const TrafficEvent& event);

// Replaces the event's tag links in one transaction; tags are shared by name and take the colour
// given last (no colour clears it everywhere).
StorageResult<void> replace_event_tags(const SharedDatabase& database, const Uuid& event_id,
                                       const std::vector<Tag>& tags);
// NotFound when no event has the id.
StorageResult<void> update_event_notes(const SharedDatabase& database, const Uuid& event_id,
                                       const std::optional<std::string>& notes);
StorageResult<void> update_event_bookmarked(const SharedDatabase& database, const Uuid& event_id,
                                            bool bookmarked);

// What one stored exchange adds to its session's counters.
struct SessionExchange {
  std::uint64_t response_size_bytes = 0;
  bool erroneous = false;  // error state other than NONE
  Timestamp stored_at{};
};

// What several stored exchanges of one session add to its counters together.
struct SessionExchangeTotals {
  std::uint64_t exchanges = 0;
  std::uint64_t response_size_bytes = 0;
  std::uint64_t erroneous = 0;
  Timestamp stored_at{};  // the latest

  void add(const SessionExchange& exchange);
  void add(const SessionExchangeTotals& other);
};

// Saves the event and counts it in its session in one transaction: request_count + 1,
// size_bytes + size, and for an erroneous exchange error_count + 1 and error_state HAS_ERRORS;
// updated = stored_at. The counters are raised by one UPDATE that never touches the name, so
// concurrent exchanges never lose an increment and a rename is never undone. A missing session
// refuses the event (foreign key) and nothing is stored.
StorageResult<void> save_and_count_traffic_event(const SharedDatabase& database, const TrafficEvent& event,
                                                 const SessionExchange& exchange);
// The same writes on a connection the caller has locked, inside the caller's transaction or
// savepoint: nothing is begun, committed or rolled back here. For writers that group many
// exchanges into one commit.
StorageResult<void> write_and_count_traffic_event(Connection& connection, const TrafficEvent& event,
                                                  const SessionExchange& exchange);
// The same for an event known to be new (a fresh id): only inserts, none of the deletes a
// replacing save needs. An id already stored refuses the event on its primary key and nothing
// of it is written.
StorageResult<void> insert_and_count_new_traffic_event(Connection& connection, const TrafficEvent& event,
                                                       const SessionExchange& exchange);

// The row numbers that inserting an event gave its request row and its response row.
struct StoredEventRows {
  std::int64_t request_row = 0;
  std::optional<std::int64_t> response_row;
};

// Only the inserts of `insert_and_count_new_traffic_event`, for a writer that counts the exchanges
// of a whole batch at once with `count_stored_exchanges`.
StorageResult<StoredEventRows> insert_new_traffic_event(Connection& connection, const TrafficEvent& event);
// Raises the session's counters by `totals` with one UPDATE that never touches the name, on a
// connection the caller has locked; NotFound when no session has the id.
StorageResult<void> count_stored_exchanges(Connection& connection, const Uuid& session_id,
                                           const SessionExchangeTotals& totals);

StorageResult<bool> session_exists(const SharedDatabase& database, const Uuid& session_id);

}  // namespace norvanta::storage
