#pragma once
// A temporary directory removed with everything in it when the test ends.

#include <filesystem>

namespace norvanta::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The shared test data folder (`../shared/testdata` beside the checkout), or empty when absent.
std::filesystem::path shared_testdata_dir();

}  // namespace norvanta::testing
