#pragma once
// Counting the descriptors this test process holds open, a proxy under test among them: a
// connection that is given up must give its sockets back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

namespace norvanta::testing {

std::size_t open_descriptors();

// Success once no more than `baseline` descriptors are open, within `timeout`; the failure says
// how many are.
::testing::AssertionResult descriptors_back_to(std::size_t baseline,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace norvanta::testing
