// talvero_embed_assets FOLDER OUTPUT.cpp DEPFILE SYMBOL: writes the lookup table of every file of
// FOLDER (none when it is missing) as C++ source, and the depfile that makes the build run it
// again when the folder's files change.
#include <cstdio>
#include <fstream>

#include "embed.h"

namespace {

bool write_text(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FOLDER OUTPUT.cpp DEPFILE SYMBOL\n", argv[0]);
    return 2;
  }
  namespace embed = talvero::context::embed;
  std::filesystem::path folder = argv[1], output = argv[2], depfile = argv[3];
  auto bundle = embed::bundle_folder(folder);
  if (!bundle) {
    std::fprintf(stderr, "talvero_embed_assets: %s\n", bundle.error().c_str());
    return 1;
  }
  if (!write_text(output, embed::table_source(*bundle, argv[4])) ||
      !write_text(depfile, embed::depfile_text(output, *bundle, folder))) {
    std::fprintf(stderr, "talvero_embed_assets: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
