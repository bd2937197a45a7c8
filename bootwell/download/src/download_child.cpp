// A download in a process of its own, for the test that kills it half way:
//   bootwell_download_child URL TARGET SETUP_LOG PART_SIZE
// exits 0 when the file is in place, 1 with the error on stderr otherwise.
#include <cstdio>
#include <string>

#include "talvero/bootwell/download/download.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  talvero::bootwell::DownloadOptions options;
  options.http.proxy = talvero::platform::ProxyPolicy::kNone;
  options.part_size = std::stoull(argv[4]);
  options.parallel_threshold = 2 * options.part_size;
  options.checkpoint_bytes = options.part_size;
  auto r = talvero::bootwell::download_file(
      argv[1], argv[2], argv[3], [](const talvero::bootwell::DownloadReport&) {}, options);
  if (r) return 0;
  std::fprintf(stderr, "%s\n", r.error().text().c_str());
  return 1;
}
