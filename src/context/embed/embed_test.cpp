/*
 * Tests the embedding step, first through its functions on literal pages and temporary folders,
 * then by running the built generator through the shell. The folder tests write files, bundle them
 * and check the entries, streams, hashes and depfile text that come out. The last test also needs
 * TALVERO_BUILD_DIR to name the build tree that holds the tool.
 */
#include "embed.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "talvero/common/testing.h"

namespace talvero::context::embed {
namespace {

// The expected values come from csp_sha256 itself, so the rows check which text is cut out of the
// page, not the digest.
TEST(InlineHashes, HashesInlineScriptsAndStylesOnly) {
  struct Case {
    const char* html;
    std::vector<InlineHash> want;
  };
  // Among the edge cases are a > inside a quoted attribute, which must not end the tag, data-src,
  // which must not count as src, and an element without a closing tag, which yields nothing.
  const std::vector<Case> cases = {
      {"<script>a()</script>", {{true, csp_sha256("a()")}}},
      {"<SCRIPT type=module>b</Script >", {{true, csp_sha256("b")}}},
      {"<style media=\"x>y\">p{}</style>", {{false, csp_sha256("p{}")}}},
      {"<script src=\"/x.js\"></script><script defer src=/y.js></script>", {}},
      {"<script data-src=\"/x.js\">c</script>", {{true, csp_sha256("c")}}},
      {"<!-- <script>d</script> --><script>e</script>", {{true, csp_sha256("e")}}},
      {"<scripts>f</scripts><stylesheet>", {}},
      {"<script>\n  let s = '<b>';\n</script>", {{true, csp_sha256("\n  let s = '<b>';\n")}}},
      {"<script>unclosed", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_hashes(c.html), c.want) << c.html;
}

TEST(InlineHashes, UseTheCspForm) {
  // A literal value pins digest, Base64 and quoting without relying on the code under test.
  EXPECT_EQ(csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // 32 digest bytes make 44 Base64 characters; the 8 of the opening 'sha256- and the closing quote
  // bring it to 53.
  EXPECT_EQ(csp_sha256("x").size(), 53u);
}

TEST(BundleFolder, SharesIdenticalFilesAndKeysByUrlPath) {
  talvero::testutil::TempDir dir;
  talvero::testutil::write_file(dir / "index.html", "<script>go()</script>");
  talvero::testutil::write_file(dir / "a/one.txt", "same");
  talvero::testutil::write_file(dir / "b/two.txt", "same");
  auto bundle = bundle_folder(dir.path());
  ASSERT_TRUE(bundle.ok());
  ASSERT_EQ(bundle->entries.size(), 3u);
  EXPECT_EQ(bundle->entries[0].path, "/a/one.txt");
  EXPECT_EQ(bundle->entries[1].path, "/b/two.txt");
  EXPECT_EQ(bundle->entries[2].path, "/index.html");
  // Three files but two distinct contents, so both "same" files point at one stream.
  EXPECT_EQ(bundle->streams.size(), 2u);
  EXPECT_EQ(bundle->entries[0].stream, bundle->entries[1].stream);
  EXPECT_EQ(bundle->hashes, (std::vector<InlineHash>{{true, csp_sha256("go()")}}));
  std::string dep = depfile_text("/out/t.cpp", *bundle, dir.path());
  // Folders are listed next to files, so that a file added to one later makes the step run again.
  EXPECT_NE(dep.find((dir / "a").string()), std::string::npos);
  EXPECT_NE(dep.find((dir / "b/two.txt").string()), std::string::npos);
}

TEST(BundleFolder, AMissingFolderEmbedsNothingButIsWatchedFromItsParent) {
  talvero::testutil::TempDir dir;
  auto bundle = bundle_folder(dir / "dist/app");
  ASSERT_TRUE(bundle.ok());
  EXPECT_TRUE(bundle->entries.empty());
  // Neither dist nor dist/app exists, so the search for an existing folder climbs two levels to
  // the temporary one.
  EXPECT_EQ(depfile_text("/out/t.cpp", *bundle, dir / "dist/app"),
            "/out/t.cpp: \\\n  " + dir.path().string() + "\n");
  EXPECT_NE(table_source(*bundle, "empty_table").find("return {{}, {}, {}};"), std::string::npos);
}

TEST(BundleFolder, MissingPagesAreNamedAndTheToolRefusesAFolderWithoutThem) {
  talvero::testutil::TempDir dir;
  talvero::testutil::write_file(dir / "pages/index.html", "<p>main</p>");
  talvero::testutil::write_file(dir / "pages/assets/a.js", "x");
  auto bundle = bundle_folder(dir / "pages");
  ASSERT_TRUE(bundle.ok());
  // Names match the whole path below the folder: a.js is missing although assets/a.js is there.
  EXPECT_EQ(missing_pages(*bundle, {"index.html", "overlay.html", "assets/a.js", "a.js"}),
            (std::vector<std::string>{"overlay.html", "a.js"}));
  EXPECT_TRUE(missing_pages(*bundle, {"index.html"}).empty());

  const char* build = std::getenv("TALVERO_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  const std::string tool = std::string(build) + "/src/context/talvero_embed_assets";
  auto run = [&](const std::string& folder) {
    const std::string out = (dir / "t.cpp").string();
    // The arguments are folder, output, depfile, the symbol t and two pages; each run overwrites
    // err.txt.
    return std::system((tool + " " + folder + " " + out + " " + out + ".d t index.html " +
                        "overlay.html 2>" + (dir / "err.txt").string())
                           .c_str());
  };
  EXPECT_NE(run((dir / "pages").string()), 0);
  EXPECT_NE(talvero::testutil::read_file(dir / "err.txt").find("has no overlay.html"),
            std::string::npos);
  // A missing folder bundles without an error, so it is the page check that makes this run fail.
  EXPECT_NE(run((dir / "nothing").string()), 0);
  // Adding the one absent page is enough to make the run that failed above succeed.
  talvero::testutil::write_file(dir / "pages/overlay.html", "<p>overlay</p>");
  EXPECT_EQ(run((dir / "pages").string()), 0);
}

}  // namespace
}  // namespace talvero::context::embed
