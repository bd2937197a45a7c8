// talvero_embed_assets FOLDER OUTPUT.cpp DEPFILE SYMBOL [PAGE...]: writes the lookup table of
// every file of FOLDER (none when it is missing) as C++ source, and the depfile that makes the
// build run it again when the folder's files change. Each PAGE must be among the files: a
// program without its pages is an error, never a silent empty build.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "embed.h"

namespace {

bool write_text(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s FOLDER OUTPUT.cpp DEPFILE SYMBOL [PAGE...]\n", argv[0]);
    return 2;
  }
  namespace embed = talvero::context::embed;
  std::filesystem::path folder = argv[1], output = argv[2], depfile = argv[3];
  auto bundle = embed::bundle_folder(folder);
  if (!bundle) {
    std::fprintf(stderr, "talvero_embed_assets: %s\n", bundle.error().c_str());
    return 1;
  }
  std::vector<std::string> pages(argv + 5, argv + argc);
  if (auto missing = embed::missing_pages(*bundle, pages); !missing.empty()) {
    std::fprintf(stderr,
                 "talvero_embed_assets: %s has no %s: build the front end (npm run build in app/) "
                 "or set TALVERO_FRONTEND_DIR to a folder with its pages\n",
                 folder.c_str(), missing.front().c_str());
    return 1;
  }
  if (!write_text(output, embed::table_source(*bundle, argv[4])) ||
      !write_text(depfile, embed::depfile_text(output, *bundle, folder))) {
    std::fprintf(stderr, "talvero_embed_assets: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
