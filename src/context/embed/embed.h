// The embedding step of the front end: what the generator tool does with a folder of built
// files. Every regular file becomes an entry keyed by its URL path ("/" + its path below the
// folder); files with identical bytes share one Brotli stream; the inline scripts and styles of
// the pages (".html") are hashed for the content-security policy. The result is written as C++
// source that defines one function returning the table (see embedded_assets.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::context::embed {

struct InlineHash {
  bool script = true;  // else a style
  std::string value;   // "'sha256-...'"
  friend bool operator==(const InlineHash&, const InlineHash&) = default;
};

// The hashes of a page's inline <script> elements (those without src) and <style> elements,
// in document order; comments are skipped.
std::vector<InlineHash> inline_hashes(std::string_view html);

// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string csp_sha256(std::string_view content);

struct Stream {
  std::string compressed;
  std::size_t raw_size = 0;
};
struct Entry {
  std::string path;
  std::size_t stream = 0;
};
struct Bundle {
  std::vector<Stream> streams;
  std::vector<Entry> entries;                 // sorted by path
  std::vector<InlineHash> hashes;             // each once, pages in path order
  std::vector<std::filesystem::path> inputs;  // the files and folders read
};

// A missing folder gives an empty bundle.
Result<Bundle, std::string> bundle_folder(const std::filesystem::path& folder);

// The names of `pages` (paths below the folder, "index.html") that the bundle lacks, in order.
std::vector<std::string> missing_pages(const Bundle& bundle, const std::vector<std::string>& pages);

Result<std::string, std::string> brotli_compress(std::string_view data);

// C++ source defining `talvero::context::EmbeddedTable <symbol>()`.
std::string table_source(const Bundle& bundle, std::string_view symbol);

// A depfile for `output` naming every input, and the nearest existing folder when the input
// folder is missing, so that new files make the step run again.
std::string depfile_text(const std::filesystem::path& output, const Bundle& bundle,
                         const std::filesystem::path& folder);

}  // namespace talvero::context::embed
