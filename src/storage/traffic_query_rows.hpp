#pragma once
// Running the traffic listing's statements: binding their values, reading a count, and mapping the
// page's rows to light event summaries.

#include "storage/database.hpp"
#include "storage/traffic_model.hpp"
#include "storage/traffic_query_conditions.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace norvanta::storage::listing {

void bind_values(Statement& statement, const BoundValues& values);

// One summary from a row of the 34 listing columns.
StorageResult<TrafficEvent> map_traffic_list_row(const Statement& row);

StorageResult<std::uint64_t> count_rows(Connection& connection, const std::string& sql, const BoundValues& values);

// The rows a page statement stepped through, and whether stepping ended without a failure.
struct AppendedRows {
  std::uint64_t rows = 0;
  bool complete = true;
};


// Runs a page statement whose last two parameters are LIMIT and OFFSET and appends its rows.
StorageResult<AppendedRows> append_page_rows(Connection& connection, const std::string& sql,
                                             const BoundValues& values, std::uint64_t offset,
                                             std::uint64_t limit, std::vector<TrafficEvent>& events);

}  // namespace norvanta::storage::listing
