// The files a download keeps beside its target, and the plan that resumes them.
//
// Parts are "<target>.chunkNNN"; "<target>.chunkinfo" names the server's version of the file
// they belong to, so parts of another version are never joined with these. The join file and
// the stream file take the target's name with the extension replaced ("assembling",
// "download"). All of them end with the "<target>.chunk" prefix's clean-up once the target is
// in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/bootwell/download/download.h"
#include "talvero/common/result.h"

namespace talvero::bootwell {

// One part still to fetch: bytes start..end (inclusive), `existing` of them already on disk.
struct ChunkJob {
  uint64_t index = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t existing = 0;

  uint64_t length() const { return end - start + 1; }
  friend bool operator==(const ChunkJob&, const ChunkJob&) = default;
};

// The name after its last dot replaced by `extension`; a name without a dot, or whose only dot
// is its first character, gets ".extension" appended.
std::filesystem::path replace_extension(const std::filesystem::path& path,
                                        std::string_view extension);
std::filesystem::path chunk_path(const std::filesystem::path& target, uint64_t index);
std::filesystem::path chunk_info_path(const std::filesystem::path& target);

// The parts still to fetch, in index order: a missing part from its start, a short one from its
// size, an oversized one (deleted here) whole; a complete one not at all. Looking at a part
// for another reason than its absence fails the plan.
Result<std::vector<ChunkJob>, DownloadError> plan_chunks(const std::filesystem::path& target,
                                                         uint64_t total, uint64_t part_size);

// Keeps the parts only when they belong to `validator` (the server's ETag or Last-Modified and
// the total): otherwise, or when no record says whose they are, they are deleted. Then records
// `validator` for the parts to come.
Status<DownloadError> adopt_chunks(const std::filesystem::path& target,
                                   const std::string& validator);

// Joins the parts into the join file, each checked to have its length, checks the digest when
// one is expected, flushes the file to the disk, moves it onto the target and removes the
// parts. A digest mismatch removes the join file and the parts.
Status<DownloadError> assemble_chunks(const std::filesystem::path& target, uint64_t total,
                                      uint64_t part_size,
                                      const std::optional<std::string>& expected_sha256);

// Moves a finished temporary file onto the target (after flushing it to the disk) and removes
// the target's parts.
Status<DownloadError> finalize_download(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target);

// Deletes every regular file in the target's folder whose name begins with "<name>.chunk".
Status<DownloadError> remove_chunk_files(const std::filesystem::path& target);

}  // namespace talvero::bootwell
