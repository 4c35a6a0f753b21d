#pragma once
// Where a download started by the page lands: the user's download directory, under the page's
// file name, never over an existing file.

#include <filesystem>
#include <string>
#include <string_view>

namespace norvanta::shell {

// The XDG download directory, else $HOME/Downloads.
std::filesystem::path download_directory();

// The last path element of the page's suggested name; "download" when that is empty, "." or "..".
// A name never leads out of the download directory.
std::string safe_download_name(std::string_view suggested);

// `dir`/`name` when no such file exists, else "<stem> (N)<extension>" with the first free N.
std::filesystem::path free_download_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace norvanta::shell
