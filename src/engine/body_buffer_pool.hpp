#pragma once
// Large body buffers kept for the next large body. A body the capture keeps is read straight into
// a buffer of its size; memory the process has not touched before costs a page fault and the
// zeroing of every page on first touch, which for a body of several MiB takes longer than relaying
// it. The capture writer hands each large buffer back here once its body is stored, and the proxy
// takes one from here for the next large body, so that a run of large downloads reuses the same
// few buffers. The pool holds at most `max_bytes` of buffers; `release()` frees them all (the
// program calls it once traffic has been quiet, so memory still returns to the system after a load).
//
// Thread-safe. `mutex_` is held only to move a buffer in or out, never while one is allocated or
// freed, so a connection's thread never waits on more than that.

#include "storage/traffic_model.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace norvanta::engine {

class BodyBufferPool {
 public:
  // Buffers smaller than this are left to the allocator: their first touch costs little.
  static constexpr std::size_t kSmallestPooled = 1u << 20;

  explicit BodyBufferPool(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // An empty buffer with room for at least `capacity` bytes: the smallest pooled one that has it,
  // else a new one.
  storage::Bytes take(std::size_t capacity);
  // Keeps `buffer`, emptied, for a later take when it is large enough and fits within the bound;
  // frees it otherwise.
  void give_back(storage::Bytes buffer);
  // Frees every pooled buffer.
  void release();
  // The capacity of the buffers held, in bytes.
  std::uint64_t pooled_bytes() const;

 private:
  const std::uint64_t max_bytes_;
  mutable std::mutex mutex_;  // guards buffers_, pooled_bytes_
  std::vector<storage::Bytes> buffers_;
  std::uint64_t pooled_bytes_ = 0;
};

}  // namespace norvanta::engine
