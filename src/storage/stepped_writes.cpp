#include "storage/stepped_writes.hpp"

#include <algorithm>
#include <thread>

namespace norvanta::storage {
namespace {

// The capture writer's transactions end within milliseconds; this only bounds a wait for one
// that never comes.
constexpr std::chrono::milliseconds kGiveWayLimit{1000};
// How long a step waits for the write lock holding the shared connection, and then without it,
// before it tries again: however long another connection writes, a step never fails for it.
constexpr std::chrono::milliseconds kStepPatience{100};
constexpr std::chrono::milliseconds kBusyPause{20};
// Once a try has found the lock held for all its patience, another program holds it, maybe for
// minutes: the next tries hold the shared connection only this long each, and the commands waiting
// for it have it between two of them.
constexpr std::chrono::milliseconds kRetryPatience{10};
// How long, at most, a step waits for the commands waiting for the shared connection to have it.
constexpr std::chrono::milliseconds kLetInLimit{200};

// The capture writer's turn after a step, when it has records: a third as long as the step took.
// Its first transaction after a step stores what arrived during the step, which often takes longer
// than its turn, so the copy keeps less than the share suggests: at half the step's time a copy
// beside 32 busy clients took up to 1.2 times as long as storing its events afresh. The writer's
// backlog covers the wait: its bound is what it stores in 80 ms of its own work, several times what
// arrives in a step at this share.
std::chrono::steady_clock::duration capture_share(std::chrono::steady_clock::duration step_took) {
  return step_took / 3;
}

// After a try that found the write lock held for all its patience: the next tries are brief, and
// the commands waiting for the shared connection have it before the pause.
void after_a_busy_try(const SharedDatabase& database, std::chrono::milliseconds& patience) {
  patience = kRetryPatience;
  database.let_waiting_threads_in(kLetInLimit);
  std::this_thread::sleep_for(kBusyPause);
}

// The shared connection for a step, once the capture writer has had what the steps before it owe
// it, whichever stepped writer took them.
LockedConnection lock_for_step(const SharedDatabase& database, WriterTurns& turns) {
  while (true) {
    turns.give_way();
    auto connection = database.lock();
    if (!turns.capture_owed()) return connection;
  }
}

}  // namespace

void StepSize::took(std::chrono::steady_clock::duration time) {
  if (fixed_) return;
  const auto target = std::chrono::duration_cast<std::chrono::steady_clock::duration>(target_);
  if (time * 2 < target) {
    size_ = std::min(largest_, size_ * 2);
  } else if (time > target) {
    const double share = std::chrono::duration<double>(target) / std::chrono::duration<double>(time);
    size_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(size_) * share));
  }
}

StorageResult<bool> repeat_in_steps(const SharedDatabase& database, const WriteStep& step, StepSize size,
                                    const StopEarly& stop) {
  const auto turns = database.writer_turns();
  const WriterTurns::Hold working(*turns, WriterTurns::Counter::stepped_work);
  while (true) {
    if (stop && stop()) return false;
    StorageResult<bool> more = false;
    {
      auto connection = lock_for_step(database, *turns);
      const auto started = std::chrono::steady_clock::now();
      {
        // The capture writer waits for the step's transactions to end rather than in the busy
        // handler, and then has its turn.
        const WriterTurns::Hold stepping(*turns, WriterTurns::Counter::stepping);
        more = step(*connection, size.next());
      }
      const auto took = std::chrono::steady_clock::now() - started;
      size.took(took);
      turns->step_ended(capture_share(took), kGiveWayLimit);
    }
    if (!more || !*more) return more ? StorageResult<bool>(true) : more;
    database.let_waiting_threads_in(kLetInLimit);
  }
}

StorageResult<void> write_within_busy_timeout(const SharedDatabase& database,
                                              const std::function<StorageResult<void>(Connection&)>& write) {
  // A write on the ordered write queue waits no longer than its deadline, counted from its arrival.
  const auto deadline = WriteDeadline::on_this_thread().value_or(std::chrono::steady_clock::now() +
                                                                   std::chrono::milliseconds(kBusyTimeoutMs));
  auto patience = kStepPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    StorageResult<bool> ran = false;
    {
      auto connection = database.lock();
      ran = connection->in_write_step([&] { return write(*connection); }, patience);
    }
    if (!ran || *ran) return ran ? StorageResult<void>() : std::unexpected(ran.error());
    after_a_busy_try(database, patience);
  }
  // The last try gives the database's own error while the lock is still held.
  auto connection = database.lock();
  const LockPatience brief(*connection, kRetryPatience);
  return connection->in_write_transaction([&] { return write(*connection); });
}

StorageResult<bool> write_in_steps(const SharedDatabase& database, const WriteStep& step, StepSize size,
                                   const StopEarly& stop) {
  const auto turns = database.writer_turns();
  const WriterTurns::Hold working(*turns, WriterTurns::Counter::stepped_work);
  auto patience = kStepPatience;
  while (true) {
    if (stop && stop()) return false;
    bool more = false;
    StorageResult<bool> ran = false;
    {
      auto connection = lock_for_step(database, *turns);
      const auto started = std::chrono::steady_clock::now();
      ran = connection->in_write_step(
          [&]() -> StorageResult<void> {
            auto stepped = step(*connection, size.next());
            if (!stepped) return std::unexpected(stepped.error());
            more = *stepped;
            return {};
          },
          patience);
      if (ran && *ran) {
        const auto took = std::chrono::steady_clock::now() - started;
        size.took(took);
        turns->step_ended(capture_share(took), kGiveWayLimit);
      }
    }
    if (!ran) return std::unexpected(ran.error());
    if (!*ran) {
      // Another connection holds the write lock: the step waits its turn, the shared connection free
      // for the other commands meanwhile.
      after_a_busy_try(database, patience);
      continue;
    }
    patience = kStepPatience;
    if (!more) return true;
    database.let_waiting_threads_in(kLetInLimit);
  }
}

}  // namespace norvanta::storage
