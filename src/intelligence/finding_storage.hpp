#pragma once
// The stored findings (table intelligence_findings) with the user's two review flags. A finding
// stored again under the same category, title and session keeps the stored id and flags while
// its content and time are replaced. Nothing deletes findings.

#include "intelligence/finding.hpp"
#include "storage/database.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace norvanta::intelligence {

inline constexpr std::uint32_t kFindingListMax = 5000;

// How a finding meets a stored one of the same category, title and session. Either way the
// stored id and the user's flags stay.
enum class FindingUpdate {
  // A session pass: the new content replaces the stored one.
  Replace,
  // A request pass, which sees only part of a session: the stored finding is never lowered. The
  // larger occurrence count keeps its content (the stored one on a tie), the related ids are the
  // union of both, the severity the higher of the two.
  NeverLower,
};

// One transaction: the whole list is written, or on a failure nothing of it.
storage::StorageResult<void> upsert_findings(const storage::SharedDatabase& db, const std::vector<Finding>& findings,
                                             FindingUpdate update = FindingUpdate::Replace);
storage::StorageResult<Finding> load_finding_row(const storage::SharedDatabase& db, const Uuid& id);
// The lists skip a row whose columns do not read; a database error fails the whole list.
// Newest first; the limit clamped to 1..5000; with a session only that session's findings.
storage::StorageResult<std::vector<Finding>> list_findings_rows(const storage::SharedDatabase& db,
                                                                const std::optional<Uuid>& session,
                                                                std::uint32_t limit);
// How many findings the session holds in the given categories, whatever their review flags.
storage::StorageResult<std::uint64_t> count_session_findings(const storage::SharedDatabase& db, const Uuid& session,
                                                             const std::vector<FindingCategory>& categories);
// Findings naming the request as theirs or among their related requests, newest first.
storage::StorageResult<std::vector<Finding>> list_findings_for_request_rows(const storage::SharedDatabase& db,
                                                                            const Uuid& request_id);
// "not found" when no finding has the id.
storage::StorageResult<void> set_finding_dismissed(const storage::SharedDatabase& db, const Uuid& id);
storage::StorageResult<void> set_finding_not_an_issue(const storage::SharedDatabase& db, const Uuid& id);
storage::StorageResult<void> reset_finding_state(const storage::SharedDatabase& db, const Uuid& id);

}  // namespace norvanta::intelligence
