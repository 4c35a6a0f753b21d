#pragma once
// Which recorded exchanges ended because their client left: the user or the browser cancelled a
// download, closed a page mid-load, or went before the answer came. The proxy records such an end
// with one of its own texts ("The client closed the connection before …", "Failed to relay the
// response to the client." and its decrypted-tunnel form). The failure is the client's doing, so
// it is no evidence against the site; read both in memory and in SQL over the stored error texts.

#include "storage/traffic_model.hpp"

#include <string>

namespace norvanta::storage {

bool is_client_left(const TrafficEvent& event);

// An SQL condition, true for an exchange whose client left, over `te` (traffic_events) and the
// stored error texts (traffic_event_errors).
std::string client_left_sql();

}  // namespace norvanta::storage
