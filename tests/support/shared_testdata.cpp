#include "support/shared_testdata.hpp"

#include <cstdlib>
#include <string_view>

namespace norvanta::testing {

std::filesystem::path shared_testdata_file(const std::string& name) {
  const auto dir = shared_testdata_dir();
  if (dir.empty() || !std::filesystem::exists(dir / name)) return {};
  return dir / name;
}

bool shared_testdata_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace norvanta::testing
