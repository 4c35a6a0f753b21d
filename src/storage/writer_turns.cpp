#include "storage/writer_turns.hpp"

namespace norvanta::storage {

WriterTurns::Waiting::Waiting(WriterTurns& turns) : turns_(turns) {
  std::lock_guard lock(turns_.mutex_);
  ++turns_.waiting_;
}

WriterTurns::Waiting::~Waiting() {
  {
    std::lock_guard lock(turns_.mutex_);
    --turns_.waiting_;
  }
  turns_.none_waiting_.notify_all();
}

void WriterTurns::let_waiting_writers_in(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  none_waiting_.wait_for(lock, limit, [this] { return waiting_ == 0; });
}

}  // namespace norvanta::storage
