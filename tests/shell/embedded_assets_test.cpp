// The embedded interface: the table compiled from the interface's build, and the resolver that
// answers the window's page requests from it.

#include "shell/app_context.hpp"
#include "shell/embedded_assets.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace norvanta::shell {
namespace {

namespace fs = std::filesystem;

fs::path ui_dist() {
  const char* source = std::getenv("NORVANTA_SOURCE_DIR");
  return fs::path(source ? source : ".") / "ui" / "dist";
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The hash source of a script, computed here from the file the build wrote.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

fs::path the_bundle() {
  for (const auto& entry : fs::directory_iterator(ui_dist() / "assets"))
    if (entry.path().extension() == ".js") return entry.path();
  return {};
}

std::string key_of(const fs::path& file) { return "/" + fs::relative(file, ui_dist()).generic_string(); }

const std::string_view kPolicy = AppContext{}.security.content_security_policy;

TEST(EmbeddedAssetTable, HoldsEveryFileOfTheInterfaceBuildByteForByte) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(ui_dist())) {
    if (!entry.is_regular_file()) continue;
    const std::string key = key_of(entry.path());
    on_disk.insert(key);
    const auto plain = table.get_asset(key);
    ASSERT_TRUE(plain.has_value()) << key;
    EXPECT_EQ(*plain, read_file(entry.path())) << key;
  }
  const auto keys = table.asset_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), on_disk);
  EXPECT_EQ(keys.front(), "/favicon.png");
  EXPECT_EQ(keys[1], "/index.html");
  EXPECT_EQ(table.get_asset("/missing.js").error(), AssetError::NotFound);
  EXPECT_EQ(table.get_asset("/INDEX.HTML").error(), AssetError::NotFound);
}

TEST(ResolveEmbeddedAsset, EveryPagePathGivesThePageWithItsPolicy) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  const std::string bundle_source = sha256_source(read_file(the_bundle()));
  const auto page = read_file(ui_dist() / "index.html");
  for (const char* path : {"", "/", "/traffic", "/index.html", "index.html", "/traffic/"}) {
    SCOPED_TRACE(path);
    const auto response = resolve_embedded_asset(table, path, kPolicy);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, "/index.html");
    EXPECT_EQ(response->content_type, "text/html");
    EXPECT_EQ(response->body, page);
    ASSERT_TRUE(response->content_security_policy.has_value());
    const std::string& policy = *response->content_security_policy;
    EXPECT_EQ(policy, std::string(kPolicy) + "; script-src 'self' " + bundle_source);
    EXPECT_NE(policy.find("img-src 'self' data:"), std::string::npos);
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  }
}

TEST(ResolveEmbeddedAsset, StyleScriptAndIconComeWithTheirTypesAndNoPolicy) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  for (const auto& entry : fs::recursive_directory_iterator(ui_dist())) {
    if (!entry.is_regular_file() || entry.path().filename() == "index.html") continue;
    const std::string key = key_of(entry.path());
    SCOPED_TRACE(key);
    const auto response = resolve_embedded_asset(table, key, kPolicy);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, key);
    const std::string extension = entry.path().extension().string();
    const std::string expected = extension == ".js" ? "text/javascript" : extension == ".css" ? "text/css" : "image/png";
    EXPECT_EQ(response->content_type, expected);
    EXPECT_FALSE(response->content_security_policy.has_value());
    EXPECT_EQ(response->body, read_file(entry.path()));
  }
}

// A table of our own, for the fallbacks and failures the build's four files never show.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

struct FixtureTable {
  std::vector<std::uint8_t> docs = compress("docs page");
  std::vector<std::uint8_t> guide = compress("guide page");
  std::vector<std::uint8_t> corrupt = [] {
    auto bytes = compress("a long enough text to be cut short in the middle of its stream");
    bytes.resize(bytes.size() / 2);
    return bytes;
  }();
  std::vector<std::uint8_t> trailing = [] {
    auto bytes = compress("text");
    bytes.push_back(0);
    return bytes;
  }();
  std::vector<AssetEntry> entries{{"/docs.html", docs}, {"/guide/index.html", guide}, {"/broken.js", corrupt},
                                  {"/trailing.css", trailing}};
  std::vector<std::string_view> global{"'sha256-global'"};
  std::vector<std::string_view> docs_sources{"'sha256-docs'"};
  std::vector<PageScriptHashSources> pages{{"/docs.html", docs_sources}};
  EmbeddedAssetTable table{entries, global, pages};
};

TEST(ResolveEmbeddedAsset, TriesHtmlThenIndexThenFailsWithoutAPage) {
  const FixtureTable fixture;
  struct Case {
    const char* path;
    const char* key;  // null: not found
    const char* policy;
  } cases[] = {
      {"/docs", "/docs.html", "base; script-src 'self' 'sha256-global' 'sha256-docs'"},
      {"/guide", "/guide/index.html", "base; script-src 'self' 'sha256-global'"},
      {"/elsewhere", nullptr, nullptr},
      {"/", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = resolve_embedded_asset(fixture.table, c.path, "base");
    if (c.key == nullptr) {
      EXPECT_EQ(response.error(), AssetError::NotFound);
      continue;
    }
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, c.key);
    EXPECT_EQ(response->content_security_policy, c.policy);
  }
}

TEST(EmbeddedAssetTable, RefusesABrokenStream) {
  const FixtureTable fixture;
  EXPECT_EQ(fixture.table.get_asset("/broken.js").error(), AssetError::CorruptStream);
  EXPECT_EQ(fixture.table.get_asset("/trailing.css").error(), AssetError::CorruptStream);
  EXPECT_EQ(resolve_embedded_asset(fixture.table, "/broken.js", "base").error(), AssetError::CorruptStream);
}

}  // namespace
}  // namespace norvanta::shell
