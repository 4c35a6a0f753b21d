#pragma once
// Waiting for a file another process writes (a fake browser recording its arguments).

#include <filesystem>
#include <string>

namespace norvanta::testing {

// The file's text once it exists, or "" when it has not appeared within ten seconds. Writers
// create the file by renaming, so it is whole once it is there.
std::string wait_for_file_text(const std::filesystem::path& path);

}  // namespace norvanta::testing
