#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace norvanta {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidText, AcceptsTheFourFormsInEitherCase) {
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           kCanonical}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->to_string(), kCanonical);
  }
}

TEST(UuidText, RefusesOtherForms) {
  for (const char* text : {"", "67e55044-10b1-426f-9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c", "not-a-uuid",
                           "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "67e55044-10b1-426f-9247-bb680e5fe0cg", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(UuidGeneration, RandomIdsAreVersionFourAndDistinct) {
  const auto a = Uuid::random_v4();
  const auto b = Uuid::random_v4();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_string()[14], '4');
  EXPECT_NE(std::string("89ab").find(a.to_string()[19]), std::string::npos);
  EXPECT_TRUE(uuid_or_nil("garbage").is_nil());
}

// Ids come from a pool of random bytes per thread: across its refills and across threads, none
// repeats and each is a version-4 id.
TEST(UuidGeneration, IdsStayDistinctAcrossThreadsAndPoolRefills) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2'000;  // several refills of each thread's pool
  std::vector<std::vector<Uuid>> drawn(kThreads);
  {
    std::vector<std::jthread> threads;
    for (auto& ids : drawn) {
      threads.emplace_back([&ids] {
        for (int i = 0; i < kPerThread; ++i) ids.push_back(Uuid::random_v4());
      });
    }
  }
  std::set<Uuid> distinct;
  for (const auto& ids : drawn) {
    for (const Uuid& id : ids) {
      ASSERT_EQ(id.to_string()[14], '4');
      distinct.insert(id);
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace norvanta
