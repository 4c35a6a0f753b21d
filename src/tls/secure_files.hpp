#pragma once
// File work of the certificate authority: owner-only directories and atomic file writes, so that
// a crash never leaves a half-written key or certificate behind.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace norvanta::tls {

inline constexpr mode_t kOwnerOnlyFileMode = 0600;
inline constexpr mode_t kPublicFileMode = 0644;

// True when the path's metadata can be read (symbolic links followed).
bool path_exists(const std::filesystem::path& path);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// Creates `directory` and any missing parents with mode 0700 and makes `directory` itself 0700.
std::expected<void, std::error_code> create_private_directory(const std::filesystem::path& directory);

// Writes `contents` to a new temporary file beside `path` with `mode`, flushes it to disk and
// renames it over `path`. On failure the temporary file is removed and `path` is unchanged.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view contents, mode_t mode);

}  // namespace norvanta::tls
