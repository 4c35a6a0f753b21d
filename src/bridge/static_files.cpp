#include "bridge/static_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace norvanta::bridge {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

bool holds_index(const std::filesystem::path& dir) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir / "index.html", ec);
  return !ec && std::filesystem::exists(status);
}

bool is_drive_letter_segment(std::string_view segment) {
  return segment.size() >= 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

// A path that could name a file outside the folder once joined to it.
bool escapes_folder(std::string_view relative) {
  if (relative.find('\\') != std::string_view::npos) return true;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == ".." || is_drive_letter_segment(segment)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::string_view content_type_for_path(std::string_view relative_path) {
  const std::size_t dot = relative_path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? relative_path : relative_path.substr(dot + 1);
  if (extension == "js" || extension == "mjs") return "application/javascript; charset=utf-8";
  if (extension == "css") return "text/css; charset=utf-8";
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  if (extension == "ico") return "image/x-icon";
  if (extension == "json" || extension == "map") return "application/json";
  if (extension == "woff") return "font/woff";
  if (extension == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::filesystem::path> locate_frontend_dist(const FrontendPaths& paths) {
  if (paths.resource_dir && holds_index(*paths.resource_dir / "dist")) return *paths.resource_dir / "dist";
  if (paths.executable_dir) {
    for (const char* relative : {"dist", "../../../dist", "../../dist"}) {
      const auto candidate = *paths.executable_dir / relative;
      if (holds_index(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool accepts_brotli_encoding(std::string_view accept_encoding) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  while (!accept_encoding.empty()) {
    const std::size_t comma = std::min(accept_encoding.find(','), accept_encoding.size());
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding.remove_prefix(std::min(comma + 1, accept_encoding.size()));
    const std::size_t semicolon = item.find(';');
    const std::string_view coding = trim(item.substr(0, semicolon));
    if (coding != "br") continue;
    if (semicolon == std::string_view::npos) return true;
    const std::string_view parameter = trim(item.substr(semicolon + 1));
    // "q=0", "q=0.0" ... refuse the coding; any other quality accepts it.
    return !(parameter.starts_with("q=0") && parameter.find_first_not_of("0.", 2) == std::string_view::npos);
  }
  return false;
}

StaticReply serve_static_file(const FrontendPaths& paths, std::string_view request_path, bool accepts_brotli) {
  std::string relative(request_path.substr(std::min(request_path.find_first_not_of('/'), request_path.size())));
  if (relative.empty()) relative = "index.html";
  const auto not_found = [&] { return StaticReply{404, std::string(kPlainText), "Not found: " + relative, ""}; };
  if (escapes_folder(relative)) return not_found();
  const auto dist = locate_frontend_dist(paths);
  if (!dist) return {500, std::string(kPlainText), "Norvanta could not locate its built frontend assets.", ""};
  const std::string content_type(content_type_for_path(relative));
  if (accepts_brotli) {
    // The interface build names each copy by its path with "/" written as "__".
    std::string copy = relative;
    for (std::size_t at = copy.find('/'); at != std::string::npos; at = copy.find('/', at + 2)) copy.replace(at, 1, "__");
    if (auto compressed = read_file(dist->parent_path() / "dist-meta" / (copy + ".br"))) {
      return {200, content_type, std::move(*compressed), "br"};
    }
  }
  auto bytes = read_file(*dist / relative);
  if (!bytes) return not_found();
  return {200, content_type, std::move(*bytes), ""};
}

}  // namespace norvanta::bridge
