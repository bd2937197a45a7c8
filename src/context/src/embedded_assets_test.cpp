// The table the build generated from testdata/frontend, read back through EmbeddedAssets.
#include "talvero/context/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "embed.h"
#include "talvero/common/testing.h"

namespace talvero::context {

// Declared outside the unnamed namespace, which would give it internal linkage and keep it from
// matching the generated definition.
EmbeddedTable fixture_frontend_table();

namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, ServesEveryFileByteForByte) {
  EmbeddedAssets assets(fixture_frontend_table());
  fs::path root = TALVERO_CONTEXT_FIXTURE;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The folder's assets/empty.txt becomes "/assets/empty.txt"; generic_string keeps forward
    // slashes on every platform.
    std::string url = "/" + entry.path().lexically_relative(root).generic_string();
    auto served = assets.get(url);
    ASSERT_TRUE(served.has_value()) << url;
    EXPECT_EQ(*served, talvero::testutil::read_file(entry.path())) << url;
  }
  // The loop shows that no file is missing from the table; equal counts show that it has no extra
  // ones.
  EXPECT_EQ(assets.paths().size(), files);
  // An empty file is found and gives an empty string, which is different from nullopt.
  EXPECT_EQ(assets.get("/assets/empty.txt"), std::string());
}

TEST(EmbeddedAssets, IdenticalFilesShareOneStream) {
  EmbeddedAssets assets(fixture_frontend_table());
  // One less, because the fixture holds a single file that repeats another's content.
  EXPECT_EQ(assets.stream_count(), assets.paths().size() - 1);
}

TEST(EmbeddedAssets, UnknownPathsAreNotFound) {
  EmbeddedAssets assets(fixture_frontend_table());
  // Near misses: no leading slash, other case, a folder with and without its slash, a trailing
  // slash and the empty path.
  for (const char* path :
       {"/missing.html", "index.html", "/INDEX.HTML", "/assets", "/assets/", "/index.html/", ""}) {
    EXPECT_EQ(assets.get(path), std::nullopt) << path;
  }
}

TEST(EmbeddedAssets, CarriesThePagesInlineHashesOnce) {
  EmbeddedAssets assets(fixture_frontend_table());
  using Kind = platform::shell::CspHash::Kind;
  // The order counts here, the style before the script. The script's two escaped bytes are one
  // UTF-8 letter, so the hash must be taken over the page's raw bytes.
  EXPECT_EQ(assets.csp_hashes(),
            (std::vector<platform::shell::CspHash>{
                {Kind::kStyle, embed::csp_sha256("body { margin: 0; }")},
                {Kind::kScript, embed::csp_sha256("window.inline = \"\xc3\xa4\";")}}));
}

TEST(EmbeddedAssets, AnEmptyTableHasNothing) {
  EmbeddedAssets assets(EmbeddedTable{});
  EXPECT_EQ(assets.get("/index.html"), std::nullopt);
  EXPECT_TRUE(assets.csp_hashes().empty());
}

}  // namespace
}  // namespace talvero::context
