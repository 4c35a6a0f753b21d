#pragma once
// The capture session record: `NetworkSession` with its `SessionMetadata` and error state, and
// its JSON form written once over the JSON type (`network_session_json<OrderedJson>` keeps the
// declaration order, `<Json>` sorts keys).

#include "core/json_text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_json.hpp"
#include "storage/traffic_model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::storage {

enum class SessionErrorState { None, HasErrors };

// "NONE" or "HAS_ERRORS", as stored and as sent.
std::string_view session_error_state_text(SessionErrorState state);

struct SessionMetadata {
  std::string name;
  Timestamp created{};
  Timestamp updated{};
  std::uint64_t request_count = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t error_count = 0;
  SessionErrorState error_state = SessionErrorState::None;

  bool operator==(const SessionMetadata&) const = default;
};

struct NetworkSession {
  Uuid id;
  SessionMetadata metadata;
  std::vector<Uuid> traffic_event_ids;  // oldest first; filled by find_session only
  std::vector<Tag> tags;                // filled by find_session only
  std::optional<std::string> source;    // never set: null

  bool operator==(const NetworkSession&) const = default;
};

template <class J>
J session_metadata_json(const SessionMetadata& metadata) {
  J out = J::object();
  out["name"] = metadata.name;
  out["created"] = format_time_json(metadata.created);
  out["updated"] = format_time_json(metadata.updated);
  out["request_count"] = metadata.request_count;
  out["size_bytes"] = metadata.size_bytes;
  out["error_count"] = metadata.error_count;
  out["error_state"] = std::string(session_error_state_text(metadata.error_state));
  return out;
}

template <class J>
J network_session_json(const NetworkSession& session) {
  J out = J::object();
  out["id"] = session.id.to_string();
  out["metadata"] = session_metadata_json<J>(session.metadata);
  J ids = J::array();
  for (const auto& id : session.traffic_event_ids) ids.push_back(id.to_string());
  out["traffic_event_ids"] = std::move(ids);
  out["tags"] = json_detail::list_json<J>(session.tags, [](const Tag& tag) { return tag_json<J>(tag); });
  out["source"] = json_detail::optional_json<J>(session.source);
  return out;
}

template <class J>
J network_sessions_json(const std::vector<NetworkSession>& sessions) {
  return json_detail::list_json<J>(sessions, [](const NetworkSession& s) { return network_session_json<J>(s); });
}

}  // namespace norvanta::storage
