#include "storage/migrations.hpp"

namespace norvanta::storage {

// The scripts' DDL is filled in from the storage layouts of each subsystem.
std::span<const Migration> schema_migrations() { return {}; }

}  // namespace norvanta::storage
