#pragma once
// Third-party test data read in place from `../shared/testdata` beside the checkout. Where it is
// absent a test skips with a clear message, except on CI (`CI=true`), where a missing file fails
// the test: a green CI run must not have skipped it.

#include "support/ci.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace norvanta::testing {

// The path of `name` in the shared test data, or empty when it is not there.
std::filesystem::path shared_testdata_file(const std::string& name);

}  // namespace norvanta::testing

// Declares `var` as the path of the shared test data file `name`; when the file is missing, fails
// the test on CI and skips it elsewhere.
#define NORVANTA_SHARED_TESTDATA_FILE(var, name)                                                   \
  const std::filesystem::path var = ::norvanta::testing::shared_testdata_file(name);              \
  if (var.empty()) {                                                                               \
    NORVANTA_SKIP_UNLESS_CI(std::string("shared test data ") + (name) + " not found beside the checkout"); \
  }
