#pragma once
// The schema: ten numbered scripts compiled into the program, applied in order on every open.
// Each script and its row in `schema_migrations` commit together or not at all.

#include "storage/database.hpp"

#include <span>
#include <string_view>

namespace norvanta::storage {

struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// The ten scripts in the order they are applied.
std::span<const Migration> schema_migrations();

// Creates `schema_migrations` when missing and applies, in list order, every script whose version
// is above the highest recorded one (gaps below it are not filled; an unreadable version counts
// as 0). Stops at the first failing script with the library's error text.
StorageResult<void> run_migrations(Connection& connection);
StorageResult<void> run_migrations(Connection& connection, std::span<const Migration> migrations);

}  // namespace norvanta::storage
