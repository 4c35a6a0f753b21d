#include "tls/secure_files.hpp"

#include "support/temp_dir.hpp"
#include "tls_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace norvanta::tls {
namespace {

using norvanta::testing::TempDir;
using test_support::read_file;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST(SecureFilesTest, AtomicWriteReplacesWithTheGivenMode) {
  TempDir dir;
  const auto path = dir.path() / "key.pem";
  ASSERT_TRUE(write_file_atomically(path, "first", 0644));
  ASSERT_TRUE(write_file_atomically(path, "second", kOwnerOnlyFileMode));
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file stays";
}

TEST(SecureFilesTest, FailedWriteLeavesNothing) {
  TempDir dir;
  auto written = write_file_atomically(dir.path() / "missing" / "key.pem", "x", kOwnerOnlyFileMode);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
  // Renaming over a directory fails after the temporary file was written: it is removed again.
  std::filesystem::create_directory(dir.path() / "taken");
  std::filesystem::create_directory(dir.path() / "taken" / "inside");
  EXPECT_FALSE(write_file_atomically(dir.path() / "taken", "x", kOwnerOnlyFileMode));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SecureFilesTest, PrivateDirectoriesAreOwnerOnly) {
  TempDir dir;
  const auto nested = dir.path() / "a" / "b" / "tls";
  ASSERT_TRUE(create_private_directory(nested));
  for (const auto& path : {dir.path() / "a", dir.path() / "a" / "b", nested}) EXPECT_EQ(mode_of(path), 0700u);
  ::chmod(nested.c_str(), 0755);
  ASSERT_TRUE(create_private_directory(nested)) << "an existing directory is fine";
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(read_text_file(dir.path() / "none").error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace norvanta::tls
