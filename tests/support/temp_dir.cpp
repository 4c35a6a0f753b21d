#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace norvanta::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvanta-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path shared_testdata_dir() {
  const char* source = std::getenv("NORVANTA_SOURCE_DIR");
  std::filesystem::path root = source != nullptr ? source : std::filesystem::current_path();
  auto candidate = root.parent_path() / "shared" / "testdata";
  if (std::filesystem::is_directory(candidate)) return candidate;
  return {};
}

}  // namespace norvanta::testing
