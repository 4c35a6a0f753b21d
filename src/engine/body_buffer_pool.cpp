#include "engine/body_buffer_pool.hpp"

#include <utility>

namespace norvanta::engine {

storage::Bytes BodyBufferPool::take(std::size_t capacity) {
  storage::Bytes buffer;
  if (capacity >= kSmallestPooled) {
    std::lock_guard lock(mutex_);
    auto best = buffers_.end();
    for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
      if (it->capacity() >= capacity && (best == buffers_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != buffers_.end()) {
      buffer = std::move(*best);
      buffers_.erase(best);
      pooled_bytes_ -= buffer.capacity();
      return buffer;
    }
  }
  buffer.reserve(capacity);  // outside the lock: a large allocation maps memory
  return buffer;
}

void BodyBufferPool::give_back(storage::Bytes buffer) {
  const std::size_t capacity = buffer.capacity();
  if (capacity < kSmallestPooled) return;
  buffer.clear();
  {
    std::lock_guard lock(mutex_);
    if (pooled_bytes_ + capacity > max_bytes_) return;  // freed below, outside the lock
    pooled_bytes_ += capacity;
    buffers_.push_back(std::move(buffer));
  }
}

void BodyBufferPool::release() {
  std::vector<storage::Bytes> freed;
  {
    std::lock_guard lock(mutex_);
    freed.swap(buffers_);
    pooled_bytes_ = 0;
  }
}

std::uint64_t BodyBufferPool::pooled_bytes() const {
  std::lock_guard lock(mutex_);
  return pooled_bytes_;
}

}  // namespace norvanta::engine
