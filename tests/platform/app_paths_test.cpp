#include "platform/app_paths.hpp"

#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace norvanta::platform {
namespace {

using norvanta::testing::ScopedEnvironment;

TEST(AppPaths, TheDataDirectoryComesFromTheOverrideThenXdgThenHome) {
  struct Case {
    std::optional<std::string> data_dir, xdg, home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/d", "/x", "/h", "/d"},
      {std::nullopt, "/x", "/h", "/x/com.norvanta.desktop"},
      {"", "", "/h", "/h/.local/share/com.norvanta.desktop"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnvironment data("NORVANTA_DATA_DIR", c.data_dir);
    ScopedEnvironment xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnvironment home("HOME", c.home);
    const auto resolved = resolve_app_data_dir();
    EXPECT_EQ(resolved ? std::optional<std::string>(resolved->string()) : std::nullopt, c.expected);
  }
}

TEST(AppPaths, ARelativeDataDirectoryIsTakenFromTheWorkingDirectory) {
  ScopedEnvironment data("NORVANTA_DATA_DIR", "rel/data");
  EXPECT_EQ(resolve_app_data_dir(), std::filesystem::current_path() / "rel/data");
  ScopedEnvironment relative_xdg("XDG_DATA_HOME", "x");
  ScopedEnvironment no_override("NORVANTA_DATA_DIR", std::nullopt);
  EXPECT_EQ(resolve_app_data_dir(), std::filesystem::current_path() / "x" / "com.norvanta.desktop");
}

TEST(AppPaths, CreatesTheDirectoryOwnerOnlyWithItsParents) {
  testing::TempDir temp;
  const auto dir = temp.path() / "a" / "b" / "data";
  ASSERT_TRUE(create_private_directory(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_private_directory(dir).has_value());  // an existing directory is fine

  std::ofstream(temp.path() / "file") << "x";
  EXPECT_EQ(create_private_directory(temp.path() / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(create_private_directory(temp.path() / "file" / "data").error(), "Not a directory (os error 20)");
}

TEST(AppPaths, TheResourceDirectoryFollowsItsOverride) {
  ScopedEnvironment resources("NORVANTA_RESOURCE_DIR", "/opt/norvanta");
  EXPECT_EQ(resource_dir(), std::filesystem::path("/opt/norvanta"));
  ScopedEnvironment cleared("NORVANTA_RESOURCE_DIR", std::nullopt);
  EXPECT_EQ(resource_dir(), (*executable_dir() / ".." / "ui").lexically_normal());
}

}  // namespace
}  // namespace norvanta::platform
