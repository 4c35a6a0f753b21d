#include "core/uuid.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvanta
