#pragma once
// Synthetic traffic for development: feeds a session with made-up exchanges through the capture
// sink, exactly as the proxy would, so they are stored and counted like real traffic.

#include "core/uuid.hpp"
#include "engine/capture_event.hpp"

#include <cstdint>
#include <string_view>

namespace norvanta::engine {

inline constexpr std::string_view kDevTrafficHost = "api.norvanta-dev.test";
inline constexpr std::string_view kDevTrafficProcessSource = "dev-test-data-generator";

// Exchange i: method by i mod 4 (GET POST PUT DELETE), path by i mod 5, status by i mod 10
// (200 200 200 201 301 400 401 404 500 503), body {"seq":i}, total_ms ((37 i) mod 900) + 10.
// Returns when every exchange has been handed over and stored (the sink is flushed).
void generate_dev_traffic(CaptureSink& sink, const Uuid& session_id, std::uint64_t count);

}  // namespace norvanta::engine
