// The spool between an upload's client and its origin: bytes come out in the order they went in,
// across the bound between memory and the file and back; the file has no name and goes with the
// spool; without a usable file the spool holds its memory bound and the writer waits for room.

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
    UploadSpool spool(co_await asio::this_coro::executor, disk.get_executor(), directory.path(), kBound);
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
    UploadSpool spool(executor, disk.get_executor(), directory.path() / "missing", kBound);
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

}  // namespace
}  // namespace norvanta::proxy
