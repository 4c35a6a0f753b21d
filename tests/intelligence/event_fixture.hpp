#pragma once
// Small in-memory exchanges for the rule families: only the fields a rule reads are set.

#include "storage/traffic_model.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace norvanta::intelligence::testing {

inline const Uuid kSession = *Uuid::parse("11111111-2222-4333-8444-555555555555");
inline const Timestamp kT0 = Timestamp(std::chrono::seconds(1714557600));  // 2024-05-01T10:00:00Z

struct ExchangeSpec {
  std::string method = "GET";
  std::string url = "https://api.test/items";
  std::optional<std::uint16_t> status = 200;
  std::int64_t at_ms = 0;  // request time after kT0
  std::optional<double> total_ms{};
  std::optional<double> waiting_ms{};
  std::optional<double> response_ms{};
  std::optional<double> connect_ms{};
  std::uint64_t size = 0;
  std::optional<std::string> content_type{};
  std::vector<storage::Header> request_headers{};
  std::vector<storage::Header> response_headers{};
  std::vector<storage::QueryParameter> query{};
  std::vector<storage::Cookie> cookies{};
  std::optional<storage::TlsInfo> tls{};
  storage::ErrorState error_state = storage::ErrorState::None;
  Uuid session = kSession;
};

inline storage::TrafficEvent exchange(const ExchangeSpec& s) {
  storage::TrafficEvent e;
  e.id = Uuid::random_v4();
  e.session_id = s.session;
  e.request.method = s.method;
  e.request.url = s.url;
  const auto scheme_end = s.url.find("://");
  e.request.scheme = scheme_end == std::string::npos ? "" : s.url.substr(0, scheme_end);
  if (scheme_end != std::string::npos) {
    const auto rest = s.url.substr(scheme_end + 3);
    e.request.host = rest.substr(0, rest.find_first_of("/?"));
  }
  e.request.headers = s.request_headers;
  e.request.query_params = s.query;
  e.request.timestamp = kT0 + std::chrono::milliseconds(s.at_ms);
  e.error_state = s.error_state;
  if (s.status) {
    storage::Response r;
    r.status_code = *s.status;
    r.headers = s.response_headers;
    r.cookies = s.cookies;
    r.size_bytes = s.size;
    r.content_type = s.content_type;
    r.timing.total_ms = s.total_ms;
    r.timing.waiting_ms = s.waiting_ms;
    r.timing.response_ms = s.response_ms;
    r.timing.connect_ms = s.connect_ms;
    r.tls_info = s.tls;
    e.response = std::move(r);
  }
  return e;
}

}  // namespace norvanta::intelligence::testing
