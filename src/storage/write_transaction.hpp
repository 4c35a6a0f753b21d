#pragma once
// A write transaction for the capture writer, which must not lose its work to a busy database.

#include "storage/database.hpp"

#include <functional>

namespace norvanta::storage {

// Runs `body` in a transaction begun by `begin_write_waiting` (it lets in the writers waiting for
// the lock, then waits for it as long as another connection holds it); a failure rolls back (its
// own failure ignored) and is returned.
inline StorageResult<void> in_write_transaction_waiting(Connection& connection,
                                                        const std::function<StorageResult<void>()>& body) {
  // A writer that works in steps gives way to this transaction between two of them.
  WriterTurns::CaptureTurn turn(*connection.writer_turns());
  if (auto begun = connection.begin_write_waiting(); !begun) return begun;
  turn.began();
  auto outcome = body();
  if (outcome) outcome = connection.execute("COMMIT");
  if (!outcome && !connection.in_autocommit()) (void)connection.execute("ROLLBACK");
  return outcome;
}

}  // namespace norvanta::storage
