// Where the page's downloads land.

#include "shell/window/downloads.hpp"

#include "support/temp_dir.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace norvanta::shell {
namespace {

TEST(SafeDownloadName, KeepsOnlyTheLastPathElement) {
  const struct {
    std::string_view suggested;
    std::string_view name;
  } cases[] = {
      {"norvanta-ca.pem", "norvanta-ca.pem"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"dir\\evil.har", "evil.har"},
      {"", "download"},
      {"..", "download"},
      {"sessions/", "download"},
      {"My session: café.har", "My session: café.har"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_download_name(c.suggested), c.name) << c.suggested;
}

TEST(FreeDownloadPath, NeverNamesAnExistingFile) {
  testing::TempDir dir;
  EXPECT_EQ(free_download_path(dir.path(), "norvanta-ca.pem"), dir.path() / "norvanta-ca.pem");
  std::ofstream(dir.path() / "norvanta-ca.pem") << "first";
  EXPECT_EQ(free_download_path(dir.path(), "norvanta-ca.pem"), dir.path() / "norvanta-ca (1).pem");
  std::ofstream(dir.path() / "norvanta-ca (1).pem") << "second";
  EXPECT_EQ(free_download_path(dir.path(), "norvanta-ca.pem"), dir.path() / "norvanta-ca (2).pem");
  std::ofstream(dir.path() / "README") << "no extension";
  EXPECT_EQ(free_download_path(dir.path(), "README"), dir.path() / "README (1)");
  // A dangling link counts as taken: writing through it would land elsewhere.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "report.json");
  EXPECT_EQ(free_download_path(dir.path(), "report.json"), dir.path() / "report (1).json");
}

TEST(DownloadDirectory, IsTheXdgOneElseDownloadsInHome) {
  testing::TempDir home;
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string saved_config = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);

  g_reload_user_special_dirs_cache();
  EXPECT_EQ(download_directory(), home.path() / "Downloads");

  std::filesystem::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(download_directory(), home.path() / "Fetched");

  ::setenv("HOME", saved_home.c_str(), 1);
  if (saved_config.empty()) ::unsetenv("XDG_CONFIG_HOME");
  else ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  g_reload_user_special_dirs_cache();
}

}  // namespace
}  // namespace norvanta::shell
