#include "storage/traffic_model.hpp"

#include <array>
#include <utility>

namespace norvanta::storage {
namespace {

constexpr std::array<std::pair<Protocol, std::string_view>, 5> kProtocolNames{{
    {Protocol::Http1, "HTTP1"},
    {Protocol::Http2, "HTTP2"},
    {Protocol::WebSocket, "WEB_SOCKET"},
    {Protocol::Grpc, "GRPC"},
    {Protocol::Sse, "SSE"},
}};

constexpr std::array<std::pair<ErrorState, std::string_view>, 3> kErrorStateNames{{
    {ErrorState::None, "NONE"},
    {ErrorState::HttpError, "HTTP_ERROR"},
    {ErrorState::TransportFailure, "TRANSPORT_FAILURE"},
}};

template <class Enum, std::size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [candidate, name] : names) {
    if (candidate == value) return name;
  }
  return names.front().second;
}

template <class Enum, std::size_t N>
std::optional<Enum> value_of(const std::array<std::pair<Enum, std::string_view>, N>& names,
                             std::string_view text) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view Body::kind() const {
  static constexpr std::array<std::string_view, 4> kKinds{"EMPTY", "LOADED", "DEFERRED", "UNAVAILABLE"};
  return kKinds[value.index()];
}

std::uint64_t Body::size_bytes() const {
  if (const auto* loaded = std::get_if<LoadedBody>(&value)) return loaded->size_bytes;
  if (const auto* deferred = std::get_if<DeferredBody>(&value)) return deferred->size_bytes;
  return 0;
}

std::string_view protocol_name(Protocol protocol) { return name_of(kProtocolNames, protocol); }
std::optional<Protocol> parse_protocol(std::string_view text) { return value_of(kProtocolNames, text); }
std::string_view error_state_name(ErrorState state) { return name_of(kErrorStateNames, state); }
std::optional<ErrorState> parse_error_state(std::string_view text) { return value_of(kErrorStateNames, text); }

}  // namespace norvanta::storage
