/*
 * Looks files up in the generated table and unpacks them on request. Nothing decoded is cached, so
 * each get decompresses again into a string the caller owns, while paths() hands out views into
 * the table's own data.
 */
#include "talvero/context/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace talvero::context {

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  // The binary search needs the files in ascending byte order of their paths; an unsorted table
  // would make existing files seem missing.
  auto it = std::lower_bound(table_.files.begin(), table_.files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == table_.files.end() || it->path != path || it->stream >= table_.streams.size()) {
    return std::nullopt;
  }
  const EmbeddedStream& s = table_.streams[it->stream];
  std::string out(s.raw_size, '\0');
  std::size_t size = out.size();
  // An empty file's buffer still needs an address.
  uint8_t spare = 0;
  uint8_t* dest = out.empty() ? &spare : reinterpret_cast<uint8_t*>(out.data());
  // size goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter
  // than recorded is caught too.
  if (BrotliDecoderDecompress(s.size, reinterpret_cast<const uint8_t*>(s.data), &size, dest) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != s.raw_size) {
    return std::nullopt;
  }
  return out;
}

std::vector<platform::shell::CspHash> EmbeddedAssets::csp_hashes() const {
  std::vector<platform::shell::CspHash> out;
  for (const auto& h : table_.hashes) {
    out.push_back({h.script ? platform::shell::CspHash::Kind::kScript
                            : platform::shell::CspHash::Kind::kStyle,
                   std::string(h.value)});
  }
  return out;
}

std::vector<std::string_view> EmbeddedAssets::paths() const {
  std::vector<std::string_view> out;
  for (const auto& f : table_.files) out.push_back(f.path);
  return out;
}

}  // namespace talvero::context
