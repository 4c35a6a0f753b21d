#pragma once
// The listing table `traffic_list` (one narrow row per request row, see the schema) covers the
// request rows up to its mark; its triggers keep those exact. Every writer of request rows lists
// its own rows as it writes them, in the same transaction, whenever they are exactly the rows above
// the mark, and raises the mark past them: capture at the end of each transaction, a copy and an
// import in each of their steps. So a listing finds at most the few rows of a capture transaction
// whose listing rows could not be written. The capture writer brings the table, and the URL and body
// search indexes beside it, up to date in steps between its batches; a copy and an import keep them
// up to date in their own steps. This module does both and says how far behind they are.

#include "storage/database.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_persistence.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace norvanta::storage {

// At least the number of request rows above the listing table's mark.
StorageResult<std::int64_t> count_listing_rows_above_mark(Connection& connection);

// Copies the (at most) `max_rows` oldest request rows above the mark into the listing table and
// raises the mark past them, inside the caller's write transaction: rows that their writer left
// unlisted, read back through the joins. A call that copies any counts as a catch-up
// (WriterTurns::listing_catch_ups). Returns the number of rows copied.
StorageResult<std::int64_t> list_rows_above_mark(Connection& connection, std::int64_t max_rows);

// The same in a transaction of its own.
StorageResult<std::int64_t> list_rows_above_mark_step(Connection& connection, std::int64_t max_rows);

// One step of each: the listing table, the URL index and the body indexes (at most `max_rows` rows
// each; `stop_early` may end the indexes' steps early and skip the rest). Returns the largest number
// of rows a step covered; less than `max_rows` once all are caught up (a caller that stops steps
// early asks `stop_early` itself).
StorageResult<std::int64_t> catch_up_listing_step(Connection& connection, std::int64_t max_rows,
                                                  const StopEarly& stop_early = {});

// Whether the session's own tally says it holds more than half of the stored events: an estimate
// (the tally, kept by capture and import, is never lowered) for choosing between reading the
// session's rows through an index and reading every row.
StorageResult<bool> session_holds_most_events(Connection& connection, const Uuid& session_id);

// Work that stores many request rows in steps, each a write transaction of its own (a copy, an
// import), indexes them as it goes, as the capture writer does, so that the listing never has them
// to index: each step first lists the rows others left above the mark (`list_rows_left_by_others`,
// within its budget) and writes only once none is left; it lists its own rows in its transaction
// and raises the mark past them (a copy from its source's listing rows, an import with
// TransactionListingRows); and it indexes the URLs and bodies of its rows in the same step
// (`index_step_search_rows`).

// Lists (at most `budget`) rows above the mark that their writer left unlisted. True once the mark
// is at the newest request row: the rows a step then writes are the only ones above it. First
// brings down every mark (the listing's, the URL's and the bodies') that a deletion of the newest
// rows left above its table's last row: the row numbers it freed are given again, and rows written
// at or below a mark are listed and indexed one at a time by the triggers, several times slower.
StorageResult<bool> list_rows_left_by_others(Connection& connection, std::int64_t budget);

// The newest request and response rows: those that bulk work wrote last, read in its step's
// transaction right after its writes.
struct NewestRows {
  std::int64_t request_row = 0;
  std::int64_t response_row = 0;
};
StorageResult<NewestRows> newest_rows(Connection& connection);

// Indexes the URLs and bodies of one step's rows inside its transaction: `before` are the newest
// rows when the step began to write, `written` when it ended. URLs left above their mark before the
// step are indexed with the step's own. Bodies left above their marks come first, up to a budget of
// their text (1 KiB for each of `step_rows`, and a few MiB at least): capture leaves its rows to
// such steps while they run, under a full load of large bodies thousands of them, and indexed in
// one step they held the write lock, and every recording client, for 10 to 15 s. Then each body
// index whose mark has reached the step's rows covers them in one statement; one still behind
// leaves them above its mark, as capture's are, for the steps after it and capture's own catch-up,
// and a search reads them from the stored rows meanwhile.
StorageResult<void> index_step_search_rows(Connection& connection, const NewestRows& before, const NewestRows& written,
                                           std::int64_t step_rows);

// The listing table's number for a session, given one when it has none yet.
StorageResult<std::int64_t> listing_session_number(Connection& connection, std::string_view session_id);

// The listing rows of the events one transaction inserts, written at its end from the values it
// stored, so that the listing table stays current while capture runs, without reading the rows back
// through the joins as a catch-up step does. They are written only when the transaction's own rows
// are exactly the rows above the mark, which is then raised past them; otherwise (rows stored by
// someone else, or a mark already behind) the catch-up steps copy them. A failure leaves the table
// and mark as they were and is not the transaction's failure: the rows are then copied later like
// any other.
class TransactionListingRows {
 public:
  // `rows` are what inserting `event` returned.
  void add(const TrafficEvent& event, const StoredEventRows& rows);
  // Moves the rows of `other` (a record's own, once it is kept) to the end of these.
  void append(TransactionListingRows&& other);
  void write(Connection& connection) const;

  // The few-valued columns that a listing row keeps as its profile number: scheme, protocol,
  // response and request content types.
  using Profile = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;

 private:
  // One listing row, with the values its event was stored with.
  struct Row {
    StoredEventRows rows;
    Uuid session_id;
    Profile profile;
    std::string method;
    std::string host;
    std::optional<std::int64_t> status;
    std::optional<std::int64_t> size_bytes;
    std::optional<double> total_ms;
    bool errored = false;
    std::string timestamp;
  };
  StorageResult<void> write_rows(Connection& connection) const;
  std::vector<Row> rows_;
};

}  // namespace norvanta::storage
