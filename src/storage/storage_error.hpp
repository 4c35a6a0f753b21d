#pragma once
// The error of every repository: a database failure with the library's text, or a missing row.

#include <expected>
#include <string>

namespace norvanta::storage {

struct StorageError {
  enum class Kind { Database, NotFound };
  Kind kind = Kind::Database;
  std::string text;  // the library's text, for Database

  static StorageError database(std::string text) { return {Kind::Database, std::move(text)}; }
  static StorageError not_found() { return {Kind::NotFound, {}}; }

  // "database error: {}" or "not found".
  std::string display() const { return kind == Kind::NotFound ? "not found" : "database error: " + text; }
  // "Database(\"...\")" or "NotFound".
  std::string debug() const;

  bool operator==(const StorageError&) const = default;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

}  // namespace norvanta::storage
