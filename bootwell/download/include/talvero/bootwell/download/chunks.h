// The files a parallel download keeps beside its target, and the plan that resumes them.
//
// The parts are written in place into one file of the full size, "<target>.chunkdata", at
// their offsets. "<target>.chunkdone" records how many bytes of each part, counted from its
// start, are written and on the disk; "<target>.chunkinfo" names the server's version of the
// file they belong to, so bytes of another version are never mixed with these. The stream file
// takes the target's name with the extension replaced ("download"). All of them go with the
// "<target>.chunk" prefix's clean-up once the target is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/bootwell/download/download.h"
#include "talvero/common/result.h"
#include "talvero/platform/unique_fd.h"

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
std::filesystem::path chunk_data_path(const std::filesystem::path& target);
std::filesystem::path chunk_done_path(const std::filesystem::path& target);
std::filesystem::path chunk_info_path(const std::filesystem::path& target);

// How far each part got, by index (parts beyond the vector's end: 0).
using ChunkProgress = std::vector<uint64_t>;

// The parts still to fetch, in index order: a part from where the record says it stopped, a
// complete one not at all. Without a data file of the full size, or a record, every part starts
// from its beginning; a recorded count beyond its part's length counts as 0. Reading the record
// for another reason than its absence fails the plan.
Result<std::vector<ChunkJob>, DownloadError> plan_chunks(const std::filesystem::path& target,
                                                         uint64_t total, uint64_t part_size);

// The data file, open for writing the parts at their offsets, of the full size and allocated on
// the disk. A file of another size starts anew, and its record goes with it. When the disk has
// no room for the file, none of the part files is left; when the allocation fails otherwise,
// they stay as they were for a later attempt.
Result<platform::UniqueFd, DownloadError> open_chunk_data(const std::filesystem::path& target,
                                                          uint64_t total);

// Whether the data file has the full size and belongs to `validator`, so that a single stream of
// the same version can write its body over it in place: the same bytes at the same offsets,
// which keeps the record true and the disk from holding the file twice.
bool chunk_data_reusable(const std::filesystem::path& target, uint64_t total,
                         const std::string& validator);

// Records `progress` (written atomically). The caller has flushed the data file first, so that
// no count ever claims bytes that are not on the disk.
Status<DownloadError> record_chunks(const std::filesystem::path& target,
                                    const ChunkProgress& progress);

// Keeps the parts only when they belong to `validator` (the server's ETag or Last-Modified, the
// total and the part size): otherwise, or when no record says whose they are, they are deleted.
// Then records `validator` for the parts to come.
Status<DownloadError> adopt_chunks(const std::filesystem::path& target,
                                   const std::string& validator);

// Checks the data file's size and, when one is expected, its digest; flushes it to the disk,
// moves it onto the target and removes the other part files. A digest mismatch removes them all.
Status<DownloadError> finish_chunks(const std::filesystem::path& target, uint64_t total,
                                    const std::optional<std::string>& expected_sha256);

// Moves a finished temporary file onto the target (after flushing it to the disk) and removes
// the target's part files.
Status<DownloadError> finalize_download(const std::filesystem::path& temporary,
                                        const std::filesystem::path& target);

// Deletes every regular file in the target's folder whose name begins with "<name>.chunk".
Status<DownloadError> remove_chunk_files(const std::filesystem::path& target);

// Gives up the parts: the data file's room goes back to the disk at once, even while workers of
// a failed parallel road still hold it open, then the part files are deleted.
Status<DownloadError> drop_chunk_files(const std::filesystem::path& target);

}  // namespace talvero::bootwell
