#include "platform/app_paths.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace norvanta::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A relative directory is taken from the working directory once, at start, so that every path the
// program names (the start-up line, the diagnostics) is the one it opened.
std::filesystem::path made_absolute(const std::filesystem::path& dir) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  return ec ? dir : absolute;
}

std::optional<std::filesystem::path> given_app_data_dir() {
  if (auto dir = env("NORVANTA_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto base = env("XDG_DATA_HOME")) return std::filesystem::path(*base) / kAppIdentifier;
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_data_dir() {
  auto dir = given_app_data_dir();
  if (!dir) return std::nullopt;
  return made_absolute(*dir);
}

std::expected<void, std::string> create_private_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  // Made owner-only at creation, so it never exists with wider rights; an existing one is kept.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int error = errno;
    if (error != EEXIST || !std::filesystem::is_directory(dir, ec))
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(error), error));
  }
  return {};
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> resource_dir() {
  if (auto dir = env("NORVANTA_RESOURCE_DIR")) return std::filesystem::path(*dir);
  if (auto exe = executable_dir()) return (*exe / ".." / "ui").lexically_normal();
  return std::nullopt;
}

}  // namespace norvanta::platform
