#pragma once
// Reading the statistics' figures of every stored exchange, or of one session's, in short slices:
// each slice is a read transaction of its own, so that a pass over a million exchanges never holds
// one snapshot of the store (and the write-ahead log's cut) for its whole length. Exchanges are
// only ever added, or removed with their whole session, so the slices together read every exchange
// of a session that stays listed exactly once.
//
// The pass first reads, in slices of joined rows, the exchanges above the listing table's mark at
// its start, and then, in slices of the listing table's narrow rows, those at or below it (rows
// listed later are above that mark: none is read twice, none is missed). Transfers that failed are
// read last, through the error state's index, in one short read: the listing rows do not say it.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/traffic_stats.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace norvanta::storage {

struct ExchangeScan {
  std::optional<Uuid> session;  // none: every session, listed or not
  // Request rows above this are left out: what was stored after the pass began.
  std::int64_t up_to = std::numeric_limits<std::int64_t>::max();
};

// Each exchange of the scope, without its failure (`transport_failure` false).
using OnScannedExchange = std::function<void(const Uuid& session, const ExchangeFigures& exchange)>;
// Each failed transfer of the scope, with its response status if it has one.
using OnScannedFailure = std::function<void(const Uuid& session, std::optional<std::int64_t> status)>;

// Reads the scope in slices; `stop` is asked between slices and ends the pass (without an error:
// the caller that stops knows it). A failed read ends it with its error.
StorageResult<void> scan_exchanges(const SharedDatabase& database, const ExchangeScan& scope,
                                   const OnScannedExchange& on_exchange, const OnScannedFailure& on_failure,
                                   const StopEarly& stop = {});

// The newest request row (0 in an empty store).
StorageResult<std::int64_t> newest_request_row(const SharedDatabase& database);

// The listed sessions, in one short read.
StorageResult<std::vector<Uuid>> listed_session_ids(const SharedDatabase& database);
// Whether the session is listed.
StorageResult<bool> session_is_listed(const SharedDatabase& database, const Uuid& session_id);

}  // namespace norvanta::storage
