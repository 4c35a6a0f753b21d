#pragma once
// The capture sink's one database writer. Finished exchanges, WebSocket records and rule hits are
// queued in the order they are handed over; a dedicated thread takes everything queued so far and
// writes it in ONE transaction, each record inside its own savepoint, so that a refused record
// (its session deleted, its parent row missing) is rolled back alone and reported, while the
// others commit. One commit per batch instead of one per exchange is what lets capture keep up
// with the proxy.
//
// The queue is bounded: a producer waits while it is full, nothing is ever dropped. `flush()`
// waits until everything submitted before it is written; destruction writes what is queued, then
// joins the thread.
//
// Locks: `mutex_` (the queue) is never held while the database lock is taken; only the writer
// thread takes the database lock, once per batch. Never call `submit` or `flush` while holding
// the database lock.

#include "engine/capture_event.hpp"
#include "storage/database.hpp"
#include "storage/traffic_model.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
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

struct CaptureQueueLimits {
  std::size_t max_records = 4096;
  std::uint64_t max_bytes = 16ull << 20;  // bodies held by queued records; one record always fits
};

class CaptureWriter {
 public:
  explicit CaptureWriter(storage::SharedDatabase database, CaptureQueueLimits limits = {});
  // Writes everything still queued, then joins the writer thread.
  ~CaptureWriter();
  CaptureWriter(const CaptureWriter&) = delete;
  CaptureWriter& operator=(const CaptureWriter&) = delete;

  // Queues one record behind those submitted before it; waits while the queue is full.
  void submit(CaptureWrite record);
  // Returns once every record submitted before the call is stored or its failure reported.
  void flush();
  // Records queued and not yet taken by the writer thread (a full queue holds its producers).
  std::size_t queued_records();

 private:
  void run();
  void write(const std::vector<CaptureWrite>& batch);

  storage::SharedDatabase database_;
  const CaptureQueueLimits limits_;

  std::mutex mutex_;  // guards queue_, queued_bytes_, submitted_, finished_, stopping_
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::condition_variable finished_changed_;
  std::vector<CaptureWrite> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t submitted_ = 0;  // records ever queued
  std::uint64_t finished_ = 0;   // records written or refused
  bool stopping_ = false;

  std::thread thread_;  // started last, once everything above exists
};

}  // namespace norvanta::engine
