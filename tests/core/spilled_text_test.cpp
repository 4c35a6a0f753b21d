// A text set aside in a file: read back whole in slices, never visible by a name, and refused
// where no file can be made.

#include "core/spilled_text.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace norvanta {
namespace {

TEST(SpilledText, ReadsBackInSlicesWhatWasSetAsideUnderNoName) {
  testing::TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += std::to_string(i) + ",";
  auto spilled = SpilledText::create(dir.path(), text);
  ASSERT_TRUE(spilled) << spilled.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(spilled->size(), text.size());

  std::string back;
  for (std::size_t at = 0; at < spilled->size(); at += 65'536) back += spilled->read(at, 65'536).value();
  EXPECT_TRUE(back == text);
  EXPECT_EQ(spilled->read(text.size() - 3, 10).value(), text.substr(text.size() - 3));
  EXPECT_EQ(spilled->read(text.size(), 10).value(), "");
}

TEST(SpilledText, IsRefusedWhereNoFileCanBeMade) {
  testing::TempDir dir;
  EXPECT_FALSE(SpilledText::create(dir.path() / "missing", "text"));
}

}  // namespace
}  // namespace norvanta
