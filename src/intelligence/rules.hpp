#pragma once
// The rule families of the intelligence engine. The event families are pure functions of the
// analysed events (newest first, as the engine lists them); the database families read the
// analytics of a whole session and can fail with a storage error.

#include "intelligence/finding.hpp"
#include "intelligence/lookups.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"

#include <optional>
#include <vector>

namespace norvanta::intelligence {

using FindingList = std::vector<Finding>;

// A draft about one exchange: its session, its id as the request and the only related id.
FindingDraft event_draft(const TrafficEvent& e, FindingCategory category, FindingSeverity severity);

// Status codes: 401 (with the search for a token refresh just before), 403, grouped client
// errors (400, 404, 409, 422, 429) and grouped server errors (500, 502, 503, 504).
FindingList unauthorized_findings(const EventList& events);
FindingList forbidden_findings(const EventList& events);
FindingList client_error_findings(const EventList& events);
FindingList server_error_findings(const EventList& events);
bool is_token_refresh_url(std::string_view path);
// The gap in whole milliseconds from the candidate's completion to the failure, when the
// candidate is a successful refresh call that completed 0..5000 ms before.
std::optional<std::int64_t> refresh_correlation_window(const TrafficEvent& failing, const TrafficEvent& candidate);

// Timing and size: connection problems, server delays, slow downloads; slow and large exchanges.
FindingList timing_findings(const EventList& events);
FindingList slow_request_findings(const EventList& events, const storage::MetricThresholds& thresholds);
FindingList large_response_findings(const EventList& events, const storage::MetricThresholds& thresholds);

// Headers: missing Content-Type, Cache-Control, compression; endpoints with several content types.
FindingList header_hygiene_findings(const EventList& events);
FindingList content_type_findings(const EventList& events);

// Chains of two or more redirects reconstructed from Location headers and request times.
FindingList redirect_chain_findings(const EventList& events);

// Credential headers, sensitive parameter names, e-mail and phone shapes in query values.
FindingList privacy_findings(const EventList& events);

// Credentials over plain HTTP, certificate problems, weak cookie attributes, missing HSTS.
FindingList security_findings(const EventList& events);

// Over the session's whole stored traffic.
storage::StorageResult<FindingList> retry_findings(const storage::SharedDatabase& db, const std::optional<Uuid>& session);
storage::StorageResult<FindingList> duplicate_findings(const storage::SharedDatabase& db,
                                                       const std::optional<Uuid>& session);
storage::StorageResult<FindingList> session_narrative_findings(const storage::SharedDatabase& db,
                                                               const std::optional<Uuid>& session);

}  // namespace norvanta::intelligence
