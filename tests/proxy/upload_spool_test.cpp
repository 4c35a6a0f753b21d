// The spool between an upload's client and its origin: bytes come out in the order they went in,
// across the bound between memory and the file and back; the file has no name and goes with the
// spool; without a usable file the spool holds its memory bound and the writer waits for room;
// the room keeps the disk's floor free, as the disk says.

#include "proxy/upload_spool.hpp"

#include "support/descriptors.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <functional>
#include <string>

namespace norvanta::proxy {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBound = 1000;
constexpr std::size_t kPiece = 300;

// A piece whose bytes say which piece it is, so that a piece given twice, lost or out of order shows.
std::string piece(int n) { return std::string(kPiece, static_cast<char>('a' + n % 26)) + std::to_string(n); }

// Runs `body` as a coroutine on a connection's thread, with disk work on threads of its own.
void run(const std::function<asio::awaitable<void>()>& body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    finished = true;
  }, [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  EXPECT_TRUE(finished);
}

asio::awaitable<std::string> pop_text(UploadSpool& spool) {
  auto popped = co_await spool.pop();
  EXPECT_TRUE(popped) << popped.error().message();
  co_return popped ? *popped : std::string("<error>");
}

TEST(UploadSpool, GivesBytesBackInOrderAcrossMemoryAndFile) {
  norvanta::testing::TempDir directory;
  asio::thread_pool disk(1);
  const auto baseline = norvanta::testing::open_descriptors();
  std::string pushed;
  std::string popped;
  run([&]() -> asio::awaitable<void> {
    UploadSpool spool(co_await asio::this_coro::executor, disk.get_executor(), directory.path(),
                      std::make_shared<SpoolRoom>(directory.path()), kBound);
    auto push = [&](int n) -> asio::awaitable<void> {
      pushed += piece(n);
      co_await spool.push(piece(n));
    };
    int next = 0;
    for (; next < 10; ++next) co_await push(next);  // three fit the memory, the rest go to the file
    EXPECT_GT(spool.size_in_file(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(directory.path())) << "the file has a name";
    for (int i = 0; i < 5; ++i) popped += co_await pop_text(spool);  // memory emptied, into the file
    for (; next < 13; ++next) co_await push(next);  // memory again, behind the file's pieces
    while (spool.size_in_file() > 0) popped += co_await pop_text(spool);
    for (; next < 20; ++next) co_await push(next);  // the emptied file is written from its start
    EXPECT_GT(spool.size_in_file(), 0u);
    spool.finish();
    while (true) {
      auto text = co_await pop_text(spool);
      if (text.empty()) break;
      popped += text;
    }
    EXPECT_EQ(spool.size(), 0u);
  });
  EXPECT_EQ(popped, pushed);
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
  EXPECT_TRUE(norvanta::testing::descriptors_back_to(baseline)) << "the file outlived its spool";
}

// No file can be made (its directory is missing): the writer waits until a read makes room.
TEST(UploadSpool, WithoutAFileHoldsItsMemoryBoundAndWaitsForRoom) {
  norvanta::testing::TempDir directory;
  asio::thread_pool disk(1);
  std::string pushed;
  std::string popped;
  int pushes_done = 0;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    UploadSpool spool(executor, disk.get_executor(), directory.path() / "missing",
                      std::make_shared<SpoolRoom>(directory.path()), kBound);
    auto pusher = [&]() -> asio::awaitable<void> {
      for (int n = 0; n < 8; ++n) {
        pushed += piece(n);
        co_await spool.push(piece(n));
        ++pushes_done;
      }
      spool.finish();
    };
    asio::co_spawn(executor, pusher(), asio::detached);
    asio::steady_timer pause(executor);
    // The pusher runs until it holds its bound; a pause lets it go on if it would.
    for (int i = 0; i < 3; ++i) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_LE(spool.size(), kBound);
    EXPECT_LT(pushes_done, 8);
    while (true) {
      auto text = co_await pop_text(spool);
      if (text.empty()) break;
      popped += text;
    }
  });
  EXPECT_EQ(pushes_done, 8);
  EXPECT_EQ(popped, pushed);
}

// Pauses the calling coroutine.
asio::awaitable<void> pause_for(std::chrono::milliseconds time) {
  asio::steady_timer pause(co_await asio::this_coro::executor, time);
  co_await pause.async_wait(asio::use_awaitable);
}

asio::awaitable<void> push_flagged(UploadSpool& spool, int n, bool& done) {
  co_await spool.push(piece(n));
  done = true;
}

// Two spools over one room of three pieces: see the test below.
asio::awaitable<void> share_a_room(std::shared_ptr<SpoolRoom> room, asio::thread_pool& disk,
                                   const std::filesystem::path& directory, bool& second_went_on) {
  auto executor = co_await asio::this_coro::executor;
  auto first = std::make_unique<UploadSpool>(executor, disk.get_executor(), directory, room, kBound);
  UploadSpool second(executor, disk.get_executor(), directory, room, kBound);
  for (int n = 0; n < 6; ++n) co_await first->push(piece(n));  // three in memory, three in the file
  EXPECT_EQ(room->taken(), 3 * piece(0).size());
  for (int n = 0; n < 3; ++n) co_await second.push(piece(n));  // its memory
  asio::co_spawn(executor, push_flagged(second, 3, second_went_on), asio::detached);  // no room in the file
  co_await pause_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(second_went_on) << "past the shared bound";
  for (int n = 0; n < 4; ++n) co_await pop_text(*first);  // its memory, then a piece of its file
  EXPECT_EQ(room->taken(), 2 * piece(0).size()) << "a piece read keeps its room";
  first.reset();
  // The second spool's writer looks again by itself and takes the room the first gave back.
  for (int i = 0; i < 100 && !second_went_on; ++i) co_await pause_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(second_went_on) << "the room given back was not taken";
  EXPECT_EQ(room->taken(), piece(0).size());
}

// Spools share their room in the file: one that holds it all leaves another its memory alone,
// whose writer then waits; the room comes back as the file is read and when a spool goes, and
// the waiting writer goes on by itself.
TEST(UploadSpool, SpoolsShareABoundedRoomAndGiveItBack) {
  norvanta::testing::TempDir directory;
  asio::thread_pool disk(1);
  auto room = std::make_shared<SpoolRoom>(directory.path(), 3 * piece(0).size());
  bool second_went_on = false;
  run([&] { return share_a_room(room, disk, directory.path(), second_went_on); });
  EXPECT_EQ(room->taken(), 0u) << "a spool that went kept its room";
}

// The free space a disk keeps beside the spools: 1 GiB, or a tenth of a smaller disk.
TEST(UploadSpool, TheDiskKeepsAGibibyteOrATenthFree) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::uint64_t disk;
    std::uint64_t floor;
  } rows[] = {{300 * kMiB, 30 * kMiB}, {10240 * kMiB, 1024 * kMiB}, {std::uint64_t{1} << 30, (std::uint64_t{1} << 30) / 10}, {0, 0}, {20480 * kMiB, 1024 * kMiB}};
  for (const auto& row : rows) EXPECT_EQ(spool_disk_floor(row.disk), row.floor) << row.disk;
}

// The room asks the disk under its directory how much is free and how large it is: it takes a
// piece only while the disk keeps its floor after it, and nothing from a disk it cannot look at.
TEST(UploadSpool, TheRoomTakesOnlyWhatTheDiskCanSpareAboveItsFloor) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct Row {
    std::string name;
    std::optional<DiskSpace> disk;
    std::uint64_t size;
    bool taken;
  } rows[] = {
      {"floor kept", DiskSpace{20 * kMiB, 100 * kMiB}, 10 * kMiB, true},
      {"one byte past the floor", DiskSpace{20 * kMiB, 100 * kMiB}, 10 * kMiB + 1, false},
      {"a full disk", DiskSpace{0, 100 * kMiB}, 1, false},
      {"a large disk keeps a gibibyte", DiskSpace{1024 * kMiB + kMiB, 100 * 1024 * kMiB}, kMiB, true},
      {"and not less", DiskSpace{1024 * kMiB + kMiB, 100 * 1024 * kMiB}, kMiB + 1, false},
      {"a disk that cannot be looked at", std::nullopt, 1, false},
  };
  for (const auto& row : rows) {
    std::filesystem::path asked;
    SpoolRoom room("/spools", kSpoolTotalBound, [&](const std::filesystem::path& directory) {
      asked = directory;
      return row.disk;
    });
    EXPECT_EQ(room.take(row.size), row.taken) << row.name;
    EXPECT_EQ(room.taken(), row.taken ? row.size : 0) << row.name;
    EXPECT_EQ(asked, "/spools") << row.name;
  }
}

}  // namespace
}  // namespace norvanta::proxy
