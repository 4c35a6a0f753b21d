#pragma once
// Loopback addresses for tests that need a place where nothing answers.

#include <cstdint>

namespace norvanta::testing {

// A loopback port that nothing listens on: bound by the system, then closed again, so that a
// connection to it is refused.
std::uint16_t closed_loopback_port();

}  // namespace norvanta::testing
