#include "engine/body_buffer_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace norvanta::engine {
namespace {

constexpr std::size_t kMiB = 1u << 20;

storage::Bytes filled(std::size_t size) { return storage::Bytes(size, 0x5a); }

TEST(BodyBufferPoolTest, ABufferGivenBackIsTakenAgainEmptied) {
  BodyBufferPool pool(8 * kMiB);
  auto fresh = pool.take(2 * kMiB);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), 2 * kMiB);

  fresh.assign(2 * kMiB, 0x11);
  const auto* memory = fresh.data();
  const auto capacity = fresh.capacity();
  pool.give_back(std::move(fresh));
  EXPECT_EQ(pool.pooled_bytes(), capacity);

  auto again = pool.take(kMiB + 1);
  EXPECT_EQ(again.data(), memory);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  // Nothing pooled is left for the next one: it gets memory of its own.
  EXPECT_NE(pool.take(2 * kMiB).data(), memory);
}

TEST(BodyBufferPoolTest, KeepsOnlyLargeBuffersWithinItsBoundAndLendsTheSmallestThatFits) {
  const struct {
    const char* name;
    std::vector<std::size_t> given_back;  // sizes, in this order
    std::size_t wanted;
    std::size_t lent;  // capacity of the buffer taken (0: a new one)
    std::uint64_t left;  // pooled bytes afterwards
  } cases[] = {
      {"the smallest of those that fit", {3 * kMiB, kMiB, 2 * kMiB}, kMiB + 1, 2 * kMiB, 4 * kMiB},
      {"an exact fit", {2 * kMiB, 3 * kMiB}, 3 * kMiB, 3 * kMiB, 2 * kMiB},
      {"none fits", {2 * kMiB, 3 * kMiB}, 3 * kMiB + 1, 0, 5 * kMiB},
      {"small buffers are not kept", {kMiB - 1, 2 * kMiB}, 1000, 0, 2 * kMiB},
      {"small wants are not served from the pool", {2 * kMiB}, kMiB - 1, 0, 2 * kMiB},
      {"a buffer past the bound is freed", {4 * kMiB, 3 * kMiB, 2 * kMiB}, 2 * kMiB, 2 * kMiB, 4 * kMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyBufferPool pool(6 * kMiB + kMiB / 2);
    for (auto size : c.given_back) pool.give_back(filled(size));
    EXPECT_LE(pool.pooled_bytes(), 6 * kMiB + kMiB / 2);
    auto taken = pool.take(c.wanted);
    EXPECT_TRUE(taken.empty());
    EXPECT_GE(taken.capacity(), c.wanted);
    if (c.lent != 0) {
      EXPECT_EQ(taken.capacity(), c.lent);
    }
    EXPECT_EQ(pool.pooled_bytes(), c.left);
  }
}

TEST(BodyBufferPoolTest, ReleaseFreesEveryBuffer) {
  BodyBufferPool pool(16 * kMiB);
  pool.give_back(filled(4 * kMiB));
  pool.give_back(filled(2 * kMiB));
  ASSERT_EQ(pool.pooled_bytes(), 6 * kMiB);
  pool.release();
  EXPECT_EQ(pool.pooled_bytes(), 0u);
  pool.give_back(filled(2 * kMiB));  // still usable afterwards
  EXPECT_EQ(pool.pooled_bytes(), 2 * kMiB);
}

}  // namespace
}  // namespace norvanta::engine
