#include "storage/client_left.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace norvanta::storage {
namespace {

// "… before the response arrived." and "… before the whole response was relayed."
constexpr std::string_view kClientClosedPrefix = "The client closed the connection before ";
constexpr std::array<std::string_view, 2> kRelayFailedTexts = {
    "Failed to relay the response to the client.", "Failed to relay the decrypted response to the client."};

bool is_client_left_text(std::string_view message) {
  return message.starts_with(kClientClosedPrefix) ||
         std::find(kRelayFailedTexts.begin(), kRelayFailedTexts.end(), message) != kRelayFailedTexts.end();
}

}  // namespace

bool is_client_left(const TrafficEvent& event) {
  return event.error_state == ErrorState::TransportFailure &&
         std::any_of(event.errors.begin(), event.errors.end(), is_client_left_text);
}

std::string client_left_sql() {
  // The texts hold no quote and no GLOB wildcard, so they go into the SQL as they are.
  std::string sql =
      "(te.error_state = 'TRANSPORT_FAILURE' AND EXISTS (SELECT 1 FROM traffic_event_errors tee "
      "WHERE tee.traffic_event_id = te.id AND (tee.message GLOB '";
  sql += kClientClosedPrefix;
  sql += "*'";
  for (auto text : kRelayFailedTexts) {
    sql += " OR tee.message = '";
    sql += text;
    sql += "'";
  }
  sql += ")))";
  return sql;
}

}  // namespace norvanta::storage
