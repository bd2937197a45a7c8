// EmbeddedAssets: the front-end files compiled into the program.
//
// The build's generator writes the table (EmbeddedTable): one Brotli stream per distinct file
// content, the files by URL path (sorted, each naming its stream) and the content-security
// hashes of the pages' inline scripts and styles. `get` decompresses a file when it is asked
// for, so a served page is byte for byte the built file; an unknown path has none.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/platform/shell/assets.h"

namespace talvero::context {

struct EmbeddedStream {
  const char* data;
  std::size_t size;
  std::size_t raw_size;
};
struct EmbeddedFile {
  std::string_view path;
  std::size_t stream;
};
struct EmbeddedHash {
  bool script;  // else a style
  std::string_view value;
};
struct EmbeddedTable {
  std::span<const EmbeddedStream> streams;
  std::span<const EmbeddedFile> files;
  std::span<const EmbeddedHash> hashes;
};

class EmbeddedAssets : public platform::shell::AssetSource {
 public:
  explicit EmbeddedAssets(EmbeddedTable table) : table_(table) {}

  // nullopt for an unknown path, and for a stream that does not decode to its recorded size.
  std::optional<std::string> get(std::string_view path) const override;
  std::vector<platform::shell::CspHash> csp_hashes() const override;

  std::vector<std::string_view> paths() const;
  std::size_t stream_count() const { return table_.streams.size(); }

 private:
  EmbeddedTable table_;
};

// The front end of this build, from the folder the build was configured with (dist/app).
EmbeddedTable frontend_table();

}  // namespace talvero::context
