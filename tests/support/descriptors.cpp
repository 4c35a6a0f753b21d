#include "support/descriptors.hpp"

#include "support/eventually.hpp"

#include <filesystem>
#include <iterator>

namespace norvanta::testing {

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

::testing::AssertionResult descriptors_back_to(std::size_t baseline, std::chrono::milliseconds timeout) {
  if (eventually([&] { return open_descriptors() <= baseline; }, timeout)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << open_descriptors() << " descriptors open, " << baseline << " before";
}

}  // namespace norvanta::testing
