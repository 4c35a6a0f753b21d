#include "shell/window/downloads.hpp"

#include <glib.h>

#include <fmt/format.h>

namespace norvanta::shell {

std::filesystem::path download_directory() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); xdg != nullptr && *xdg != '\0') return xdg;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

std::string safe_download_name(std::string_view suggested) {
  const std::size_t separator = suggested.find_last_of("/\\");
  std::string name(separator == std::string_view::npos ? suggested : suggested.substr(separator + 1));
  std::erase(name, '\0');
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::filesystem::path free_download_path(const std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path wanted = dir / std::filesystem::path(std::string(name));
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(wanted, ec))) return wanted;
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  for (unsigned n = 1;; ++n) {
    const std::filesystem::path candidate = dir / fmt::format("{} ({}){}", stem, n, extension);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace norvanta::shell
