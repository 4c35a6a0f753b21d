// Where the shared third-party test data lies.
#include "support/shared_testdata.hpp"

namespace norvanta::testing {

std::filesystem::path shared_testdata_file(const std::string& name) {
  const auto dir = shared_testdata_dir();
  if (dir.empty() || !std::filesystem::exists(dir / name)) return {};
  return dir / name;
}

}  // namespace norvanta::testing
