#pragma once
// Which recorded exchanges carry the user's rules rather than the site: one a rule answered
// (blocked or mocked: the status and body are the rule's) or altered in time (delayed or
// throttled: the duration is partly the rule's). Read from the effects the rules engine records
// on the exchange ("Blocked by rule: …", "Mocked by rule: …", "Delayed {n}ms by rule: …",
// "Throttled to {n} bytes/sec by rule: …"), both in memory and in SQL over the stored list.
// CONNECT records are tunnels, not requests: their lifetime is no latency.

#include "storage/traffic_model.hpp"

#include <string>
#include <string_view>

namespace norvanta::storage {

// Blocked or mocked: nothing of the response came from the site.
bool is_rule_answered(const TrafficEvent& event);
// Answered, delayed or throttled by a rule: neither its status nor its time is the site's alone.
bool is_rule_made(const TrafficEvent& event);
bool is_tunnel(const TrafficEvent& event);

// An SQL condition, true for a rule-made exchange, over the stored effect list of `te`
// (traffic_events.rule_effects_json, a JSON array of texts).
std::string rule_made_sql();
// The method of a tunnel's record.
inline constexpr std::string_view kTunnelMethod = "CONNECT";
// The status text of a tunnel's pseudo-response (status 0), whose body's reason says what became
// of the tunnel.
inline constexpr std::string_view kTunnelStatusText = "HTTPS tunnel";
// An SQL condition, true for a record that is not a tunnel, over `req` (requests).
inline constexpr std::string_view kNotTunnelSql = "req.method <> 'CONNECT'";

}  // namespace norvanta::storage
