#include "engine/dev_traffic.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace norvanta::engine {
namespace {

constexpr std::array<std::string_view, 4> kMethods{"GET", "POST", "PUT", "DELETE"};
constexpr std::array<std::string_view, 5> kPaths{"/api/users", "/api/login", "/api/products", "/api/checkout",
                                                 "/api/orders"};
constexpr std::array<std::uint16_t, 10> kStatuses{200, 200, 200, 201, 301, 400, 401, 404, 500, 503};

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

Uuid send_exchange(CaptureSink& sink, const Uuid& session_id, std::uint64_t i) {
  const Uuid id = Uuid::random_v4();
  const std::uint16_t status = kStatuses[i % kStatuses.size()];
  const std::string index = std::to_string(i);
  std::string url = "https://";
  url.append(kDevTrafficHost).append(kPaths[i % kPaths.size()]).append("?seq=").append(index);
  const std::string body = "{\"seq\":" + index + "}";

  sink.record_capture_event(RequestStarted{id, session_id, std::string(kMethods[i % kMethods.size()]),
                                           std::move(url), std::string(kDevTrafficProcessSource), now_utc()});
  sink.record_capture_event(ResponseStarted{id, status, std::string(reason_phrase(status)),
                                            {storage::Header{"Content-Type", "application/json"}}});
  sink.record_capture_event(ResponseBody{id, storage::Body::loaded(std::string_view(body))});
  storage::Timing timing;
  timing.total_ms = static_cast<double>((37 * i) % 900 + 10);
  sink.record_capture_event(Completed{id, timing});
  return id;
}

}  // namespace

std::vector<Uuid> generate_dev_traffic(CaptureSink& sink, const Uuid& session_id, std::uint64_t count,
                                       const storage::StopEarly& stop) {
  std::vector<Uuid> sent;
  sent.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 16)));
  boost::asio::io_context waiting;
  for (std::uint64_t i = 0; i < count && !(stop && stop()); ++i) {
    // The sink's coroutine wait, run here: this thread has nothing else to do meanwhile.
    boost::asio::co_spawn(waiting, sink.wait_for_room(), boost::asio::detached);
    waiting.restart();
    waiting.run();
    sent.push_back(send_exchange(sink, session_id, i));
  }
  // Whoever asked for the data reads it back next.
  sink.flush();
  return sent;
}

}  // namespace norvanta::engine
