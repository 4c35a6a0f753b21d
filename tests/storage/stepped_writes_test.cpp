#include "storage/stepped_writes.hpp"

#include "database_checks.hpp"
#include "storage/write_transaction.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::storage {
namespace {

using namespace std::chrono_literals;

// Several writers in steps (two Duplicates and an import) beside a capture writer that always has
// records: after every step, whichever writer took it, the capture writer has a transaction before
// the next step begins. Steps taken one after another by different writers held the capture writer
// out for as long as all of them ran.
TEST(SteppedWrites, TheCaptureWriterHasATurnAfterEveryStepOfEveryWriter) {
  constexpr int kStepsEach = 15;
  for (const int writers : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(writers) + " writers in steps");
    testing::TempDir dir;
    const auto path = dir.path() / "db.sqlite3";
    SharedDatabase db(must_open(path));
    ASSERT_TRUE(db.lock()->execute("CREATE TABLE marks (who TEXT)").has_value());
    auto capture = must_open(path);
    capture->share_writer_turns(db.writer_turns());

    std::mutex order_mutex;
    std::string order;  // 'S' for a step, 'C' for a capture transaction, as they held the lock
    const auto note = [&](char who) {
      std::lock_guard lock(order_mutex);
      order += who;
    };

    std::atomic<bool> over = false;
    std::atomic<int> capture_transactions = 0;
    std::jthread capturing([&] {
      // A writer that always has records wants the lock all along.
      const WriterTurns::CaptureTurn always_wanting(*db.writer_turns());
      while (!over.load()) {
        ASSERT_TRUE(in_write_transaction_waiting(*capture, [&] {
          note('C');
          return capture->execute("INSERT INTO marks VALUES ('capture')");
        }));
        ++capture_transactions;
      }
    });
    while (capture_transactions.load() == 0) std::this_thread::sleep_for(1ms);

    std::vector<std::jthread> stepping;
    for (int w = 0; w < writers; ++w) {
      stepping.emplace_back([&] {
        int steps = 0;
        const WriteStep step = [&](Connection& connection, std::int64_t) -> StorageResult<bool> {
          note('S');
          std::this_thread::sleep_for(3ms);
          if (auto marked = connection.execute("INSERT INTO marks VALUES ('step')"); !marked) {
            return std::unexpected(marked.error());
          }
          return ++steps < kStepsEach;
        };
        EXPECT_TRUE(write_in_steps(db, step, StepSize::fixed(1)).value_or(false));
      });
    }
    for (auto& thread : stepping) thread.join();
    over = true;
    capturing.join();

    const auto first_step = order.find('S');
    ASSERT_NE(first_step, std::string::npos);
    EXPECT_EQ(std::count(order.begin(), order.end(), 'S'), writers * kStepsEach);
    EXPECT_EQ(order.find("SS"), std::string::npos) << order;
  }
}

}  // namespace
}  // namespace norvanta::storage
