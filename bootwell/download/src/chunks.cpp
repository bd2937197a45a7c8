/*
 * Keeps a parallel download's state on disk beside its target: a data file of the full size, a
 * count of bytes held per part, and a record of the file version they belong to. download_parallel
 * calls adopt_chunks first, which clears leftovers of another version, then open_chunk_data, which
 * drops the counts when the data file has the wrong size, then plan_chunks, which turns the
 * surviving counts into jobs. record_chunks stores new counts during the transfer, and
 * finish_chunks checks the data file and renames it onto the target. In another order, counts
 * could vouch for bytes of a different file.
 */
#include "talvero/bootwell/download/chunks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "download_file.h"
#include "sha256.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/platform/file_modes.h"
#include "talvero/platform/whole_file.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// The records beside the parts are a few lines; anything longer is no record of ours.
constexpr std::size_t kRecordLimit = 64 * 1024;
constexpr std::size_t kDigestBlock = 1 << 20;

DownloadError io_error(const fs::path& path, const std::error_code& ec) {
  return {DownloadErrorKind::kIo, fmt::format("{}: {}", path_to_text(path), ec.message())};
}

DownloadError io_error(const fs::path& path, int errnum) {
  return io_error(path, std::error_code(errnum, std::generic_category()));
}

DownloadError io_error(const fs::path& path, const platform::SystemError& e) {
  return {DownloadErrorKind::kIo, fmt::format("{}: {}", path_to_text(path), e.message)};
}

using detail::File;
using detail::FileAccess;

// The whole text must be digits: from_chars stops at the first other character, so "12x" leaves
// the end pointer short and fails, as do a sign, a leading blank and a value past 64 bits.
bool read_decimal(std::string_view s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// Deletes the file when it is there; a failure to look is ignored, as the rename that follows
// reports anything that matters.
Status<DownloadError> remove_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return Unit{};
  // remove returns false without an error code when the file vanished after the look; that counts
  // as done.
  if (!fs::remove(path, ec) && ec) return err(io_error(path, ec));
  return Unit{};
}

// The flush comes before the rename, so that a crash cannot leave the target's name on bytes that
// never reached the disk. The leftovers go last: if the flush or the rename fails, they stay for a
// later attempt.
Status<DownloadError> move_into_place(const fs::path& from, const fs::path& target) {
  if (auto r = platform::flush_file(from); !r) return err(io_error(from, r.error()));
  if (auto r = platform::replace_file(from, target); !r) return err(io_error(target, r.error()));
  return remove_chunk_files(target);
}

// "index count" lines; a record that does not read counts as none, so every part starts anew.
ChunkProgress parse_progress(std::string_view text) {
  ChunkProgress progress;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    // A last line without its newline may be cut short, "1 10" instead of "1 1000", so the whole
    // record is refused.
    if (eol == std::string_view::npos) return {};
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    std::size_t blank = line.find(' ');
    uint64_t index = 0;
    uint64_t done = 0;
    // The bound on the index keeps a damaged record from making the resize below allocate for a
    // huge part number.
    if (blank == std::string_view::npos || !read_decimal(line.substr(0, blank), index) ||
        !read_decimal(line.substr(blank + 1), done) || index >= kRecordLimit) {
      return {};
    }
    // Parts without a line stay at 0, and a repeated index takes its last count.
    if (progress.size() <= index) progress.resize(index + 1);
    progress[index] = done;
  }
  return progress;
}

// Whether the record beside the parts names this version of the file and part size.
bool parts_recorded_for(const fs::path& target, const std::string& validator) {
  auto recorded = platform::read_whole_file(chunk_info_path(target).string(), kRecordLimit);
  return recorded.ok() && *recorded == validator;
}

Result<std::string, DownloadError> digest_of(const fs::path& path) {
  File in = detail::open_download_file(path, FileAccess::kRead);
  if (!in) return err(io_error(path, errno));
  Sha256 digest;
  std::string block(kDigestBlock, '\0');
  for (;;) {
    std::size_t n = std::fread(block.data(), 1, block.size(), in.get());
    digest.update(std::string_view(block.data(), n));
    // A short read means either the end of the file or an error, and ferror tells them apart.
    if (n < block.size()) {
      if (std::ferror(in.get())) return err(io_error(path, errno));
      break;
    }
  }
  return digest.hex();
}

}  // namespace

fs::path replace_extension(const fs::path& path, std::string_view extension) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".";
  } else {
    name.resize(dot + 1);
  }
  name += extension;
  return path.parent_path() / name;
}

fs::path chunk_data_path(const fs::path& target) {
  return fs::path(target.string() + ".chunkdata");
}

fs::path chunk_done_path(const fs::path& target) {
  return fs::path(target.string() + ".chunkdone");
}

fs::path chunk_info_path(const fs::path& target) {
  return fs::path(target.string() + ".chunkinfo");
}

// Returns only the parts with bytes left to fetch, so an empty plan means that all of them are
// recorded as complete, or that the total or the part size is 0. With a total of 10, parts of 4
// and counts 4, 0, 1, the parts cover 0-3, 4-7 and 8-9: part 0 is left out, part 1 starts at its
// beginning and part 2 resumes after one byte.
Result<std::vector<ChunkJob>, DownloadError> plan_chunks(const fs::path& target, uint64_t total,
                                                         uint64_t part_size) {
  std::vector<ChunkJob> plan;
  if (total == 0 || part_size == 0) return plan;
  ChunkProgress progress;
  fs::path data = chunk_data_path(target);
  std::error_code ec;
  uint64_t data_size = fs::file_size(data, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(io_error(data, ec));
  // Counts only mean something for the data file they were written into.
  if (!ec && data_size == total) {
    fs::path done = chunk_done_path(target);
    auto recorded = platform::read_whole_file(done.string(), kRecordLimit);
    if (recorded) {
      progress = parse_progress(*recorded);
    } else if (recorded.error().code != ENOENT) {
      return err(io_error(done, recorded.error()));
    }
  }
  for (uint64_t index = 0;; ++index) {
    ChunkJob job{index, index * part_size, 0, 0};
    // The end is inclusive, as in a Range header, and the last part is clipped: min(9, 8 + 4 - 1)
    // gives 9.
    job.end = std::min(total - 1, job.start + part_size - 1);
    uint64_t done = index < progress.size() ? progress[index] : 0;
    // A count beyond the part's length cannot be true, so that part is fetched whole.
    if (done <= job.length()) job.existing = done;
    if (job.existing < job.length()) plan.push_back(job);
    if (job.end + 1 >= total) break;
  }
  return plan;
}

Result<platform::UniqueFd, DownloadError> open_chunk_data(const fs::path& target, uint64_t total) {
  fs::path data = chunk_data_path(target);
  platform::UniqueFd fd(
      ::open(data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kPrivateFileMode));
  if (!fd) return err(io_error(data, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(io_error(data, errno));
  if (static_cast<uint64_t>(st.st_size) != total) {
    // Counts of another file would claim bytes this one does not have.
    if (auto r = remove_if_present(chunk_done_path(target)); !r) return err(r.error());
    // Emptying the file first makes the allocation below fill it with zeros, and it also shrinks a
    // file that was too long, which posix_fallocate would not do. The counts are already gone by
    // now, so a stop in between leaves none that claim the lost bytes.
    if (::ftruncate(fd.get(), 0) != 0) return err(io_error(data, errno));
  }
  // Reserves the blocks up front, so a full disk shows here and not in the middle of the transfer.
  // Bytes already in the file stay as they are. The error is the return value, not errno.
  int failed = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(total));
  if (failed != 0) {
    // The space of a deleted file is freed only when its last descriptor closes, so this one
    // closes before the removal.
    fd.reset();
    // A full disk keeps nothing of ours; any other failure leaves the parts for a later attempt.
    if (failed == ENOSPC || failed == EDQUOT) (void)remove_chunk_files(target);
    return err(io_error(data, failed));
  }
  return fd;
}

// Asked by the single stream after the parallel road failed: true lets it write over the data file
// in place, false makes it drop the parts first.
bool chunk_data_reusable(const fs::path& target, uint64_t total, const std::string& validator) {
  std::error_code ec;
  if (total == 0 || fs::file_size(chunk_data_path(target), ec) != total || ec) return false;
  return parts_recorded_for(target, validator);
}

// Parts at 0 are left out, as parse_progress fills gaps with 0: {4, 0, 1} becomes "0 4" and "2 1".
// The caller must have flushed the data file first, as checkpoint does, or the counts could claim
// bytes lost in a crash.
Status<DownloadError> record_chunks(const fs::path& target, const ChunkProgress& progress) {
  std::string text;
  for (std::size_t index = 0; index < progress.size(); ++index) {
    if (progress[index] > 0) text += fmt::format("{} {}\n", index, progress[index]);
  }
  fs::path done = chunk_done_path(target);
  if (auto r = platform::write_file_atomic(done, text); !r) return err(io_error(done, r.error()));
  return Unit{};
}

Status<DownloadError> adopt_chunks(const fs::path& target, const std::string& validator) {
  if (parts_recorded_for(target, validator)) return Unit{};
  fs::path info = chunk_info_path(target);
  // The removal must come before the write: its prefix also matches the info file, and a new
  // record beside old parts would vouch for them.
  if (auto r = remove_chunk_files(target); !r) return r;
  if (auto r = platform::write_file_atomic(info, validator); !r) {
    return err(io_error(info, r.error()));
  }
  return Unit{};
}

// The size check cannot reveal missing parts, since open_chunk_data gives the file its full size
// from the start. Call this only after every worker has ended without an error.
Status<DownloadError> finish_chunks(const fs::path& target, uint64_t total,
                                    const std::optional<std::string>& expected_sha256) {
  fs::path data = chunk_data_path(target);
  std::error_code ec;
  uint64_t size = fs::file_size(data, ec);
  if (ec) return err(io_error(data, ec));
  if (size != total) {
    return err(DownloadError{DownloadErrorKind::kUnexpectedEnd,
                             fmt::format("unexpected end of data ({}/{} Bytes)", size, total)});
  }
  if (expected_sha256) {
    auto actual = digest_of(data);
    if (!actual) return err(actual.error());
    // The counts go along with the data; otherwise the next attempt would find the parts complete
    // and fail on the same bytes again.
    if (!same_digest(*actual, *expected_sha256)) {
      (void)remove_chunk_files(target);
      return err(DownloadError{DownloadErrorKind::kDigestMismatch,
                               fmt::format("SHA-256 stimmt nicht (erwartet {}, erhalten {}).",
                                           *expected_sha256, *actual)});
    }
  }
  return move_into_place(data, target);
}

Status<DownloadError> finalize_download(const fs::path& temporary, const fs::path& target) {
  return move_into_place(temporary, target);
}

Status<DownloadError> remove_chunk_files(const fs::path& target) {
  fs::path folder = target.parent_path();
  std::string name = target.filename().string();
  // Without a file name the prefix would be just ".chunk" and match files of no particular target.
  if (name.empty()) return Unit{};
  if (folder.empty()) folder = ".";
  std::string prefix = name + ".chunk";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(io_error(folder, ec));
    const fs::directory_entry& entry = *it;
    // is_regular_file follows links, so a link to a regular file passes it and needs the second
    // test.
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (path_to_text(entry.path().filename()).rfind(prefix, 0) != 0) continue;
    if (!fs::remove(entry.path(), ec) && ec) return err(io_error(entry.path(), ec));
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error is
  // caught here.
  if (ec) return err(io_error(folder, ec));
  return Unit{};
}

// Released workers may still hold the data file open, and deleting it alone would then free no
// space, so it is emptied first. The open flags and the S_ISREG test keep the truncation away from
// a link's target and from waiting on a pipe.
Status<DownloadError> drop_chunk_files(const fs::path& target) {
  fs::path data = chunk_data_path(target);
  platform::UniqueFd fd(::open(data.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd.get(), 0);
  return remove_chunk_files(target);
}

}  // namespace talvero::bootwell
