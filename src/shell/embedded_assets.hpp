#pragma once
// The interface inside the executable: the Brotli-compressed files of the interface's build, with
// the script hash sources its content security policy needs, and the resolver that answers the
// window's page requests from them. Nothing is read from disk and nothing is cached: every asset
// is decompressed anew on each request.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::shell {

enum class AssetError { NotFound, CorruptStream };
std::string_view asset_error_text(AssetError error);  // "asset not found", "asset stream is corrupt"

struct AssetEntry {
  std::string_view key;               // absolute path under the page's origin, "/index.html"
  std::span<const std::uint8_t> stored;  // a complete Brotli stream of the file
};

struct PageScriptHashSources {
  std::string_view key;  // an HTML page
  std::span<const std::string_view> sources;
};

struct EmbeddedAssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_script_hash_sources;  // for every HTML page
  std::span<const PageScriptHashSources> page_script_hash_sources;

  // The plain bytes of the entry with exactly this key.
  std::expected<std::vector<std::uint8_t>, AssetError> get_asset(std::string_view key) const;
  std::vector<std::string_view> asset_keys() const;  // in table order
  // The global sources followed by the page's own ones.
  std::vector<std::string_view> script_hash_sources(std::string_view key) const;
};

// The table compiled into the executable from the interface's build.
const EmbeddedAssetTable& embedded_asset_table();

struct EmbeddedResponse {
  std::string key;  // the entry served
  std::string content_type;
  std::optional<std::string> content_security_policy;  // the HTML page only
  std::vector<std::uint8_t> body;
};

// One request of the window's page, by its URI path. "" and "/" give "/index.html"; a path that
// is no key tries "<path>.html", "<path>/index.html" and then "/index.html". The HTML page
// carries `policy` with a script-src directive of 'self' and the page's script hash sources.
std::expected<EmbeddedResponse, AssetError> resolve_embedded_asset(const EmbeddedAssetTable& table,
                                                                   std::string_view request_path,
                                                                   std::string_view policy);

}  // namespace norvanta::shell
