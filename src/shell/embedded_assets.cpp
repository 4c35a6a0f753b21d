#include "shell/embedded_assets.hpp"

#include "core/content_decoding.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace norvanta::shell {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::expected<std::vector<std::uint8_t>, AssetError> decompress(std::span<const std::uint8_t> stored) {
  // An empty stream is no Brotli stream, though a body may be empty.
  if (stored.empty()) return std::unexpected(AssetError::CorruptStream);
  auto plain = decode_content(stored, {"br"}, std::numeric_limits<std::uint64_t>::max());
  if (!plain) return std::unexpected(AssetError::CorruptStream);
  return std::move(*plain);
}

std::string with_leading_slash(std::string_view path) { return "/" + std::string(path); }

const AssetEntry* find_entry(const EmbeddedAssetTable& table, std::string_view key) {
  const auto it = std::ranges::find(table.entries, key, &AssetEntry::key);
  return it == table.entries.end() ? nullptr : &*it;
}

std::string_view content_type_of(std::string_view key, std::span<const std::uint8_t> plain) {
  if (plain.size() >= kPngSignature.size() && std::ranges::equal(plain.first(kPngSignature.size()), kPngSignature))
    return "image/png";
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

std::string page_policy(const EmbeddedAssetTable& table, std::string_view key, std::string_view policy) {
  std::string text(policy);
  text += "; script-src 'self'";
  for (std::string_view source : table.script_hash_sources(key)) {
    text += ' ';
    text += source;
  }
  return text;
}

}  // namespace

std::string_view asset_error_text(AssetError error) {
  switch (error) {
    case AssetError::NotFound: return "asset not found";
    case AssetError::CorruptStream: return "asset stream is corrupt";
  }
  return "asset error";
}

std::expected<std::vector<std::uint8_t>, AssetError> EmbeddedAssetTable::get_asset(std::string_view key) const {
  const AssetEntry* entry = find_entry(*this, key);
  if (entry == nullptr) return std::unexpected(AssetError::NotFound);
  return decompress(entry->stored);
}

std::vector<std::string_view> EmbeddedAssetTable::asset_keys() const {
  std::vector<std::string_view> keys;
  for (const AssetEntry& entry : entries) keys.push_back(entry.key);
  return keys;
}

std::vector<std::string_view> EmbeddedAssetTable::script_hash_sources(std::string_view key) const {
  std::vector<std::string_view> sources(global_script_hash_sources.begin(), global_script_hash_sources.end());
  const auto page = std::ranges::find(page_script_hash_sources, key, &PageScriptHashSources::key);
  if (page != page_script_hash_sources.end()) sources.insert(sources.end(), page->sources.begin(), page->sources.end());
  return sources;
}

std::expected<EmbeddedResponse, AssetError> resolve_embedded_asset(const EmbeddedAssetTable& table,
                                                                   std::string_view request_path,
                                                                   std::string_view policy) {
  std::string_view path = request_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";

  const AssetEntry* entry = nullptr;
  for (const std::string& candidate : {with_leading_slash(path), with_leading_slash(path) + ".html",
                                       with_leading_slash(path) + "/index.html", std::string("/index.html")}) {
    if ((entry = find_entry(table, candidate)) != nullptr) break;
  }
  if (entry == nullptr) return std::unexpected(AssetError::NotFound);

  auto plain = decompress(entry->stored);
  if (!plain) return std::unexpected(plain.error());
  EmbeddedResponse response{std::string(entry->key), std::string(content_type_of(entry->key, *plain)), std::nullopt,
                            std::move(*plain)};
  if (response.content_type == "text/html") response.content_security_policy = page_policy(table, entry->key, policy);
  return response;
}

}  // namespace norvanta::shell
