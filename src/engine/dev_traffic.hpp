#pragma once
// Synthetic traffic for development: feeds a session with made-up exchanges through the capture
// sink, exactly as the proxy would, so they are stored and counted like real traffic.

#include "core/uuid.hpp"
#include "engine/capture_event.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvanta::engine {

inline constexpr std::string_view kDevTrafficHost = "api.norvanta-dev.test";
inline constexpr std::string_view kDevTrafficProcessSource = "dev-test-data-generator";

// Exchange i: method by i mod 4 (GET POST PUT DELETE), path by i mod 5, status by i mod 10
// (200 200 200 201 301 400 401 404 500 503), body {"seq":i}, total_ms ((37 i) mod 900) + 10.
// Like a proxy connection, it waits for room in the sink before each exchange (blocking its own
// thread), so that the sink's queue stays within its bound. Returns when every exchange has been
// handed over and stored or its failure reported (the sink is flushed), or as soon as `stop` says
// so between two exchanges (those handed over are stored then too). The result is the ids of the
// exchanges handed over, in order: the sink tells no sender of a failure, so whoever must know
// whether they were kept reads them back.
std::vector<Uuid> generate_dev_traffic(CaptureSink& sink, const Uuid& session_id, std::uint64_t count,
                                       const storage::StopEarly& stop = {});

}  // namespace norvanta::engine
