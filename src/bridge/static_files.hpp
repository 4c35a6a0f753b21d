#pragma once
// The built interface served from a `dist` folder on disk, located afresh for every request.
//
// The folder is the first of these that holds "index.html": <resource dir>/dist, then, beside the
// executable, <exe dir>/dist, <exe dir>/../../../dist, <exe dir>/../../dist. Request paths are not
// decoded or normalised; a path with a ".." segment, a backslash or a drive letter names no file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta::bridge {

struct FrontendPaths {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
};

struct StaticReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::string content_encoding;  // "br" when the body is the Brotli copy of the file
};

// The media type by the text after the last "." (exact, case-sensitive).
std::string_view content_type_for_path(std::string_view relative_path);

std::optional<std::filesystem::path> locate_frontend_dist(const FrontendPaths& paths);

// The reply to a GET of `request_path` (the URI's path as received, without the query). With
// `accepts_brotli`, a file the interface build compressed (dist-meta/, beside dist/) is sent as that
// Brotli copy.
StaticReply serve_static_file(const FrontendPaths& paths, std::string_view request_path, bool accepts_brotli = false);

// Whether an Accept-Encoding value lists "br" with a quality above zero.
bool accepts_brotli_encoding(std::string_view accept_encoding);

}  // namespace norvanta::bridge
