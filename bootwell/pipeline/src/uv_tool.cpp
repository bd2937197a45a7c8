/*
 * Puts a uv program of the pinned version into the tools folder and reports progress on the way. A
 * uv already there is kept if it runs and names that version; otherwise the archive is fetched,
 * compared with the pinned SHA-256, unpacked into a staging folder beside the tools folder and
 * swapped in. The steps share no state but the files on disk, and their order matters: the digest
 * is checked before unpacking, and the old tools folder goes only after unpacking has succeeded.
 * Failures come back as text in the Status.
 */
#include "talvero/bootwell/pipeline/uv_tool.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <vector>

#include "file_queries.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/files/setup_log.h"
#include "talvero/common/text.h"
#include "talvero/platform/files.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

// 128 KiB, used both as libarchive's read block and as the buffer for extracted data.
constexpr std::size_t kCopyBlock = 131072;
constexpr std::string_view kStage = "download";

// Takes an errno value. Pass errno straight from the failed call, since a later call may overwrite
// it.
std::string system_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// An entry name that stays below its root: no NUL, not absolute (also not "C:" or "\\"), and
// no ".." anywhere; both separators count.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // Refuses any name with a colon in second place, so "C:\x" is dropped and so is a harmless
  // "a:b".
  if (name.size() >= 2 && name[1] == ':') return false;
  std::size_t begin = 0;
  // begin may equal the size, as after the slash of "a/"; substr() then gives an empty part, and
  // the next round ends the loop.
  while (begin <= name.size()) {
    std::size_t end = name.find_first_of("/\\", begin);
    if (end == std::string_view::npos) end = name.size();
    // Compares a whole part, so "a/../b" is refused while "a..b" and "..." pass.
    if (name.substr(begin, end - begin) == "..") return false;
    begin = end + 1;
  }
  return true;
}

// Lets unique_ptr free the reader on each return path; archive_read_free() also closes the archive
// file if it is still open.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Owns a descriptor so that the early returns of extract_file() close it.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
  // nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Loops because write() may take fewer bytes than asked: of 100 bytes with 60 taken, the next
// round offers the remaining 40. A call interrupted by a signal is repeated, and size 0 succeeds
// without a write.
Status<std::string> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Unit{};
}

// Copies the entry's data into a new file at `target` with exactly `mode`.
Status<std::string> extract_file(archive* a, const fs::path& archive_path, const fs::path& target,
                                 mode_t mode) {
  // An archive may list a file without an entry for its folder, so the parents are made here too.
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(fmt::format("{}: {}", path_to_text(target.parent_path()), ec.message()));
  // O_NOFOLLOW makes the open fail if the target itself is a symbolic link; it does not cover the
  // parent folders. With O_TRUNC, a second entry of the same name replaces the content of the
  // first. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return err(fmt::format("{}: {}", path_to_text(target), system_text(errno)));
  FileCloser closer(fd);
  std::vector<char> block(kCopyBlock);
  for (;;) {
    la_ssize_t n = archive_read_data(a, block.data(), block.size());
    // Any negative result ends the extraction, even a mere warning, unlike in the header loop of
    // unpack_into(). The half-written file stays in the staging folder, which the next pass
    // clears.
    if (n < 0) {
      const char* why = archive_error_string(a);
      return err(fmt::format("{}: {}", path_to_text(archive_path), why ? why : "read error"));
    }
    if (n == 0) break;
    auto written = write_all(fd, block.data(), static_cast<std::size_t>(n));
    if (!written) return err(fmt::format("{}: {}", path_to_text(target), written.error()));
  }
  // The umask may have cut the bits; the entry's decide.
  if (::fchmod(fd, mode) != 0)
    return err(fmt::format("{}: {}", path_to_text(target), system_text(errno)));
  // Closed by hand because close() can still report a failed write, which the destructor would
  // ignore. release() comes first so that the descriptor is not closed twice.
  if (::close(closer.release()) != 0) {
    return err(fmt::format("{}: {}", path_to_text(target), system_text(errno)));
  }
  return Unit{};
}

// Unpacks regular files and folders below `staging`. Entries that are passed over cause no error,
// so success does not prove that a certain file is there; ensure_uv_tool() looks for uv itself
// afterwards.
Status<std::string> unpack_into(const fs::path& archive_path, const fs::path& staging,
                                bool strip_first) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return err(std::string("libarchive: out of memory"));
  // Only gzip, tar and zip are enabled; an archive that needs another filter or format ends in an
  // error.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), kCopyBlock) != ARCHIVE_OK) {
    return err(fmt::format("{}: {}", path_to_text(archive_path), archive_error_string(a.get())));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // After ARCHIVE_WARN the entry is still usable, so only the other codes stop the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return err(fmt::format("{}: {}", path_to_text(archive_path), archive_error_string(a.get())));
    }
    const char* raw = archive_entry_pathname(entry);
    if (!raw || !is_safe_entry_name(raw)) continue;
    // Links (symbolic and hard), devices and FIFOs are never made.
    mode_t type = archive_entry_filetype(entry);
    // Checked apart from the type, since a hard link in a tar can be reported as a regular file.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    if (type != AE_IFREG && type != AE_IFDIR) continue;
    auto relative = archive_entry_path(raw, strip_first);
    if (!relative) continue;
    fs::path target = staging / *relative;
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return err(fmt::format("{}: {}", path_to_text(target), ec.message()));
      continue;
    }
    // One execute bit is enough for 0755: 0700 becomes 0755 and 0640 becomes 0644. Set-user-ID and
    // similar bits are dropped.
    mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    auto extracted = extract_file(a.get(), archive_path, target, mode);
    if (!extracted) return extracted;
  }
  return Unit{};
}

// The pinned digest, when it is 64 hex digits.
std::optional<std::string> pinned_digest(std::string_view pinned) {
  // An empty or shortened pin gives nullopt, which ensure_uv_tool() turns into a refusal to
  // download. The digits are lowered because the later comparison is exact.
  if (pinned.size() != 64) return std::nullopt;
  for (char c : pinned) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return text::ascii_lower(pinned);
}

// Whether the present uv runs and names the pinned version ("uv 0.13.9" or "uv 0.13.9 (...)").
Status<std::string> present_uv_usable(const InstallLayout& layout, const InstallHosts& hosts,
                                      platform::ProcessSpawner& spawner,
                                      std::chrono::milliseconds limit) {
  // Null input keeps the program from waiting for the user, and the time limit below bounds a
  // program that never answers.
  auto child = spawner.spawn(platform::Command{.program = layout.uv.string(),
                                               .args = {"--version"},
                                               .std_in = platform::Stdio::kNull,
                                               .std_out = platform::Stdio::kPipe,
                                               .std_err = platform::Stdio::kPipe,
                                               .below_normal_priority = true});
  if (!child) return err(child.error().text());
  auto out = platform::wait_with_output(**child, {.time_limit = limit});
  if (!out) return err(out.error().text());
  if (out->timed_out) return err(fmt::format("no answer within {} ms", limit.count()));
  if (!out->status.success()) return err(out->status.text());
  std::string_view answer = text::trim(out->std_out);
  // Only the first line counts; without a line break find() gives npos and the whole answer is
  // kept.
  answer = answer.substr(0, answer.find('\n'));
  std::string want = "uv " + hosts.uv_version;
  // The blank after the version matters: for "uv 0.13.9" the first ten characters must be "uv
  // 0.13.9 ", so "uv 0.13.90" is not taken for it.
  if (answer != want && answer.substr(0, want.size() + 1) != want + " ") {
    return err(fmt::format("it says \"{}\", not \"{}\"", text::utf8_lossy(answer), want));
  }
  return Unit{};
}

using detail::something_at;

bool is_file(const fs::path& path) { return detail::is_file(path, /*follow=*/false); }

}  // namespace

// Slashes at the end of the base are cut first, so a base with or without them gives the same
// address.
std::string uv_release_url(const InstallHosts& hosts) {
  std::string base = hosts.uv_download_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}/astral-sh/uv/releases/download/{}/{}", base, hosts.uv_version, kUvAsset);
}

// download_reused_by() derives its names from this path, so a new file name here also changes
// which leftovers count as reusable.
fs::path uv_archive_path(const InstallLayout& layout) { return layout.downloads / "uv.tar.gz"; }

// Replaces the whole tools folder, including files that are not in the archive. For a folder
// "tools" the staging folder is "tools.installing": the same parent, so the rename need not copy.
Status<std::string> unpack_tools_pass(const fs::path& archive_path, const fs::path& tools,
                                      bool strip_first) {
  fs::path staging = tools;
  staging.replace_extension("installing");
  std::error_code ec;
  // Clears what a broken-off pass left behind; a folder that does not exist is no error.
  fs::remove_all(staging, ec);
  if (ec) return err(fmt::format("{}: {}", path_to_text(staging), ec.message()));
  fs::create_directories(staging, ec);
  if (ec) return err(fmt::format("{}: {}", path_to_text(staging), ec.message()));
  auto unpacked = unpack_into(archive_path, staging, strip_first);
  if (!unpacked) return unpacked;
  // Up to here a failure leaves the old tools untouched. The old folder must go before the rename,
  // which cannot replace a directory that has content; between the two steps there is no tools
  // folder.
  fs::remove_all(tools, ec);
  if (ec) return err(fmt::format("{}: {}", path_to_text(tools), ec.message()));
  fs::rename(staging, tools, ec);
  if (ec) return err(fmt::format("{}: {}", path_to_text(staging), ec.message()));
  return Unit{};
}

// The archive is deleted on success and on a wrong digest, but stays after a failed unpacking.
// p[0] and p[1] go to the download's progress, p[2] to unpacking, p[3] to the second pass and p[4]
// to the end.
Status<std::string> ensure_uv_tool(const InstallLayout& layout, const InstallHosts& hosts,
                                   const Milestones& p, PipelineDownloads& downloads,
                                   platform::ProcessSpawner& spawner,
                                   std::chrono::milliseconds version_limit, ProgressSink& sink) {
  const fs::path archive_path = uv_archive_path(layout);
  auto update = [&](std::string message, uint8_t percent, std::string detail) {
    sink.emit(progress_update(std::string(kStage), std::move(message), percent, std::move(detail)));
  };
  // A uv that does not start, times out or names another version is no error: the reason goes to
  // the setup log and the download follows.
  if (something_at(layout.uv)) {
    auto usable = present_uv_usable(layout, hosts, spawner, version_limit);
    if (usable) {
      (void)platform::remove_file_at(archive_path);
      update("Installationshilfe ist vorhanden.", p[4],
             "Talvero nutzt das vorhandene Hilfsprogramm und macht mit der lokalen Basis weiter.");
      return Unit{};
    }
    append_setup_log(layout.setup_log, fmt::format("uv at {} is not usable ({}); replacing it",
                                                   path_to_text(layout.uv), usable.error()));
  }

  auto load_failed = [](std::string_view why) {
    return err(fmt::format("Installationswerkzeug konnte nicht geladen werden: {}", why));
  };
  // The digest built in is the only trust root: without it there is nothing to check against.
  auto expected = pinned_digest(hosts.uv_sha256);
  // Asked before the fetch, so without a usable pin nothing is downloaded at all.
  if (!expected) {
    std::string why = "no pinned SHA-256 of the uv archive";
    append_setup_log(layout.setup_log, fmt::format("uv archive not fetched: {}", why));
    return load_failed(why);
  }
  const std::string url = uv_release_url(hosts);
  append_setup_log(layout.setup_log, fmt::format("download uv from {}", url));
  auto fetched = downloads.fetch_file(url, archive_path, layout.setup_log,
                                      download_progress(sink, p[0], p[1]), hosts.uv_size);
  if (!fetched) return load_failed(fetched.error());

  // Nothing of the archive is unpacked, let alone run, before its digest matches the pin.
  auto actual = sha256_file(archive_path);
  if (!actual)
    return load_failed(fmt::format("{}: {}", path_to_text(archive_path), actual.error().message()));
  // The rejected file is removed because its name would otherwise count as a download to take up
  // again.
  if (*actual != *expected) {
    (void)platform::remove_file_at(archive_path);
    std::string why = fmt::format("SHA-256 of {} is {}, expected {}", kUvAsset, *actual, *expected);
    append_setup_log(layout.setup_log, fmt::format("uv archive rejected: {}", why));
    return load_failed(why);
  }
  append_setup_log(layout.setup_log, fmt::format("uv archive verified: sha256 {}", *actual));

  update("Installationshilfe wird entpackt.", p[2],
         "Der Download ist fertig. Talvero bereitet das Hilfsprogramm vor.");
  auto unpack_failed = [](std::string_view why) {
    return err(fmt::format("Installationswerkzeug konnte nicht entpackt werden: {}", why));
  };
  auto pass = unpack_tools_pass(archive_path, layout.tools, true);
  if (!pass) return unpack_failed(pass.error());
  // A pass can succeed without putting uv at its place, for example when the archive's folders are
  // laid out differently. The second pass then starts from an empty staging folder with
  // strip_first off and replaces the result of the first.
  if (!is_file(layout.uv)) {
    update("Installationshilfe wird geprüft.", p[3],
           "Talvero prüft die entpackten Dateien und nimmt bei Bedarf den sicheren Entpack-Weg.");
    pass = unpack_tools_pass(archive_path, layout.tools, false);
    if (!pass) return unpack_failed(pass.error());
  }
  if (!is_file(layout.uv)) return err(std::string("Installationswerkzeug wurde nicht gefunden."));
  (void)platform::remove_file_at(archive_path);
  update("Installationswerkzeug ist vorbereitet.", p[4],
         "Jetzt wird die lokale Basis für Talvero vorbereitet.");
  return Unit{};
}

}  // namespace talvero::bootwell
