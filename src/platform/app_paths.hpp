#pragma once
// Where the application keeps its files on this platform.
//
// App-data directory: $NORVANTA_DATA_DIR when set, else ${XDG_DATA_HOME:-$HOME/.local/share}/
// com.norvanta.desktop. Resource directory (holds the built interface in "dist"):
// $NORVANTA_RESOURCE_DIR when set, else "../ui" beside the executable's directory, the layout of
// a build tree inside the repository (build/norvanta next to ui/dist).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace norvanta::platform {

inline constexpr const char* kAppIdentifier = "com.norvanta.desktop";

// None when neither NORVANTA_DATA_DIR, XDG_DATA_HOME nor HOME gives a base directory. Always an
// absolute path: a relative one is taken from the working directory.
std::optional<std::filesystem::path> resolve_app_data_dir();

// Creates the directory with its missing parents; the directory itself is created owner-only
// (0700). An existing directory is fine and left as it is. The error is the system's message.
std::expected<void, std::string> create_private_directory(const std::filesystem::path& dir);

// The directory of the running executable, when the system tells it.
std::optional<std::filesystem::path> executable_dir();

std::optional<std::filesystem::path> resource_dir();

}  // namespace norvanta::platform
