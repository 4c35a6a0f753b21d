#pragma once
// CI runs (`CI=true`, set by .ci/run) must not pass by skipping: a test that would skip for want of
// something the CI machine is meant to have (the shared test data, a display) fails there instead.

#include <gtest/gtest.h>

namespace norvanta::testing {

// True when the environment variable CI is "true".
bool on_ci();

}  // namespace norvanta::testing

// Skips the test with `why`, or fails it with `why` on CI.
#define NORVANTA_SKIP_UNLESS_CI(why)                                   \
  do {                                                                 \
    if (::norvanta::testing::on_ci()) FAIL() << (why) << " (CI=true)"; \
    GTEST_SKIP() << (why);                                             \
  } while (false)
