#pragma once
// The listing table `traffic_list` (one narrow row per request row, see the schema) covers the
// request rows up to its mark; its triggers keep those exact. Capture stores above the mark, and
// the capture writer brings the table, and the URL and body search indexes beside it, up to date
// in steps between its batches; the rows of a capture transaction that finds the table caught up
// are written by that transaction itself. This module does both and says how far behind they are.

#include "storage/database.hpp"
#include "storage/stepped_writes.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_persistence.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace norvanta::storage {

// At least the number of request rows above the listing table's mark.
StorageResult<std::int64_t> count_listing_rows_above_mark(Connection& connection);

// Copies the (at most) `max_rows` oldest request rows above the mark into the listing table and
// raises the mark past them, in one transaction. Returns the number of rows copied.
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

// Brings the listing table and the search indexes up to date with every stored row, in steps that
// each take the connection apart, so that other work goes on in between: for bulk writes the capture
// writer does not make (an import, a copied session), which would otherwise leave every listing to
// test their rows one by one until the next capture.
// `stop` ends it between two steps; `steps` sizes them (by default, by their time).
StorageResult<void> catch_up_listing(const SharedDatabase& database, const StopEarly& stop = {},
                                     std::optional<StepSize> steps = std::nullopt);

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
