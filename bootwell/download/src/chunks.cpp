#include "talvero/bootwell/download/chunks.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "download_file.h"
#include "sha256.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/platform/atomic_file.h"
#include "talvero/platform/whole_file.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJoinBlock = 8192;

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

// Deletes the file when it is there; a failure to look is ignored, as the rename that follows
// reports anything that matters.
Status<DownloadError> remove_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return Unit{};
  if (!fs::remove(path, ec) && ec) return err(io_error(path, ec));
  return Unit{};
}

Status<DownloadError> move_into_place(const fs::path& from, const fs::path& target) {
  if (auto r = platform::flush_file(from); !r) return err(io_error(from, r.error()));
  if (auto r = platform::replace_file(from, target); !r) return err(io_error(target, r.error()));
  return remove_chunk_files(target);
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

fs::path chunk_path(const fs::path& target, uint64_t index) {
  return fs::path(fmt::format("{}.chunk{:03}", target.string(), index));
}

fs::path chunk_info_path(const fs::path& target) {
  return fs::path(target.string() + ".chunkinfo");
}

Result<std::vector<ChunkJob>, DownloadError> plan_chunks(const fs::path& target, uint64_t total,
                                                         uint64_t part_size) {
  std::vector<ChunkJob> plan;
  if (total == 0 || part_size == 0) return plan;
  for (uint64_t index = 0;; ++index) {
    ChunkJob job{index, index * part_size, 0, 0};
    job.end = std::min(total - 1, job.start + part_size - 1);
    fs::path part = chunk_path(target, index);
    std::error_code ec;
    uint64_t size = fs::file_size(part, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      plan.push_back(job);
    } else if (ec) {
      return err(io_error(part, ec));
    } else if (size < job.length()) {
      job.existing = size;
      plan.push_back(job);
    } else if (size > job.length()) {
      if (!fs::remove(part, ec) && ec) return err(io_error(part, ec));
      plan.push_back(job);
    }
    if (job.end + 1 >= total) break;
  }
  return plan;
}

Status<DownloadError> adopt_chunks(const fs::path& target, const std::string& validator) {
  fs::path info = chunk_info_path(target);
  auto recorded = platform::read_whole_file(info.string(), 64 * 1024);
  if (recorded.ok() && *recorded == validator) return Unit{};
  if (auto r = remove_chunk_files(target); !r) return r;
  if (auto r = platform::write_file_atomic(info, validator); !r) {
    return err(io_error(info, r.error()));
  }
  return Unit{};
}

Status<DownloadError> assemble_chunks(const fs::path& target, uint64_t total, uint64_t part_size,
                                      const std::optional<std::string>& expected_sha256) {
  fs::path join = replace_extension(target, "assembling");
  if (auto r = remove_if_present(join); !r) return r;
  File out = detail::open_download_file(join, FileAccess::kWrite);
  if (!out) return err(io_error(join, errno));
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  Sha256 digest;
  std::string block(kJoinBlock, '\0');
  for (uint64_t index = 0, offset = 0; offset < total; ++index, offset += part_size) {
    uint64_t length = std::min(part_size, total - offset);
    fs::path part = chunk_path(target, index);
    File in = detail::open_download_file(part, FileAccess::kRead);
    if (!in) return err(io_error(part, errno));
    uint64_t copied = 0;
    for (;;) {
      std::size_t n = std::fread(block.data(), 1, block.size(), in.get());
      if (n > 0) {
        if (std::fwrite(block.data(), 1, n, out.get()) != n) return err(io_error(join, errno));
        if (expected_sha256) digest.update(std::string_view(block.data(), n));
        copied += n;
      }
      if (n < block.size()) {
        if (std::ferror(in.get())) return err(io_error(part, errno));
        break;
      }
    }
    // A part that changed since the plan (or was never whole) would shift every byte after it.
    if (copied != length) {
      return err(DownloadError{
          DownloadErrorKind::kUnexpectedEnd,
          fmt::format("Teil {} ist unvollstaendig ({}/{} Bytes).", index + 1, copied, length)});
    }
  }
  if (std::fclose(out.release()) != 0) return err(io_error(join, errno));
  if (expected_sha256) {
    std::string actual = digest.hex();
    if (!same_digest(actual, *expected_sha256)) {
      (void)remove_if_present(join);
      (void)remove_chunk_files(target);
      return err(DownloadError{DownloadErrorKind::kDigestMismatch,
                               fmt::format("SHA-256 stimmt nicht (erwartet {}, erhalten {}).",
                                           *expected_sha256, actual)});
    }
  }
  return move_into_place(join, target);
}

Status<DownloadError> finalize_download(const fs::path& temporary, const fs::path& target) {
  return move_into_place(temporary, target);
}

Status<DownloadError> remove_chunk_files(const fs::path& target) {
  fs::path folder = target.parent_path();
  std::string name = target.filename().string();
  if (name.empty()) return Unit{};
  if (folder.empty()) folder = ".";
  std::string prefix = name + ".chunk";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(io_error(folder, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(io_error(folder, ec));
    const fs::directory_entry& entry = *it;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    if (path_to_text(entry.path().filename()).rfind(prefix, 0) != 0) continue;
    if (!fs::remove(entry.path(), ec) && ec) return err(io_error(entry.path(), ec));
  }
  if (ec) return err(io_error(folder, ec));
  return Unit{};
}

}  // namespace talvero::bootwell
