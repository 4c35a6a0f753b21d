// The interface's files from disk, and their Brotli copies for clients that accept them.

#include "bridge/static_files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvanta::bridge {
namespace {

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(StaticFiles, AcceptEncodingListsBrotli) {
  const struct {
    const char* header;
    bool accepts;
  } cases[] = {
      {"br", true},           {"gzip, deflate, br", true}, {"gzip;q=1.0, br;q=0.5", true}, {" BR ", false},
      {"br;q=0", false},      {"br;q=0.000", false},       {"gzip", false},               {"", false},
      {"brotli", false},      {"gzip,br", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts_brotli_encoding(c.header), c.accepts) << c.header;
}

TEST(StaticFiles, TheBrotliCopyGoesToClientsThatAcceptIt) {
  testing::TempDir root;
  write_file(root.path() / "dist" / "index.html", "<html>page</html>");
  write_file(root.path() / "dist" / "assets" / "app.js", "plain script");
  write_file(root.path() / "dist-meta" / "assets__app.js.br", "compressed script");
  const FrontendPaths paths{root.path(), std::nullopt};

  const auto compressed = serve_static_file(paths, "/assets/app.js", true);
  EXPECT_EQ(compressed.status, 200u);
  EXPECT_EQ(compressed.content_encoding, "br");
  EXPECT_EQ(compressed.body, "compressed script");
  EXPECT_EQ(compressed.content_type, "application/javascript; charset=utf-8");

  const auto plain = serve_static_file(paths, "/assets/app.js", false);
  EXPECT_EQ(plain.content_encoding, "");
  EXPECT_EQ(plain.body, "plain script");

  // No copy: the file itself, whatever the client accepts.
  const auto page = serve_static_file(paths, "/", true);
  EXPECT_EQ(page.content_encoding, "");
  EXPECT_EQ(page.body, "<html>page</html>");
  // A path that leaves the folder names nothing, copy or not.
  EXPECT_EQ(serve_static_file(paths, "/../dist-meta/assets__app.js.br", true).status, 404u);
}

}  // namespace
}  // namespace norvanta::bridge
