// Whether the tests run on CI.
#include "support/ci.hpp"

#include <cstdlib>
#include <string_view>

namespace norvanta::testing {

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace norvanta::testing
