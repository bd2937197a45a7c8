#include "talvero/setup/diagnostics/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>

#include "talvero/common/json.h"
#include "talvero/common/text.h"
#include "talvero/platform/unique_fd.h"
#include "talvero/setup/diagnostics/redaction.h"
#include "talvero/store/session_log.h"

namespace talvero::setup::diagnostics {

namespace fs = std::filesystem;

namespace {

// A file is taken as it stands in the data folders: a link there may point anywhere (another
// user's files, keys), so links are never followed below the two roots, neither to the file
// nor to a folder on the way.
constexpr std::string_view kLinkSkipped = "{}: ausgelassen, Verknüpfung wird nicht verfolgt";
constexpr std::string_view kNotRegularSkipped = "{}: ausgelassen, keine gewöhnliche Datei";

struct BundleEntry {
  fs::path root;
  fs::path relative;  // below `root`, no link followed on the way
  std::string name;
  std::optional<struct stat> info;  // none: its information cannot be read
  fs::path source() const { return root / relative; }
};

// What collecting found: the entries, and the lines of links passed over.
struct Collected {
  std::vector<BundleEntry> entries;
  std::vector<std::string> skipped;
};

bool is_marker_name(std::string_view name) {
  return name.starts_with(".talvero-") && name.ends_with(".json");
}

// The type of `relative` below `root` with no link followed on the way; a link on the way shows
// as a link.
fs::file_type type_below(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  std::error_code ec;
  for (const auto& part : relative) {
    at /= part;
    const auto type = fs::symlink_status(at, ec).type();
    if (type != fs::file_type::directory || at == root / relative) return type;
  }
  return fs::file_type::not_found;
}

void add_bundle_file(const fs::path& root, const fs::path& relative, std::string name,
                     Collected& list) {
  const auto type = type_below(root, relative);
  if (type == fs::file_type::regular) {
    list.entries.push_back({root, relative, std::move(name), std::nullopt});
  } else if (type == fs::file_type::symlink) {
    list.skipped.push_back(fmt::format(fmt::runtime(kLinkSkipped), redact_path(root / relative)));
  }
}

// Calls `take` with each name of the folder `relative` below `root` that is valid Unicode and
// passes `wanted`, and its type, the entry itself not followed. A folder that is a link or
// cannot be listed gives nothing; a link to it is a line of the skipped list.
template <typename Wanted, typename Take>
void list_folder(const fs::path& root, const fs::path& relative, Collected& list, Wanted wanted,
                 Take take) {
  const auto type = type_below(root, relative);
  if (type == fs::file_type::symlink) {
    list.skipped.push_back(fmt::format(fmt::runtime(kLinkSkipped), redact_path(root / relative)));
  }
  if (type != fs::file_type::directory) return;
  std::error_code ec;
  for (fs::directory_iterator it(root / relative, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !wanted(name)) continue;
    std::error_code type_ec;
    take(name, it->symlink_status(type_ec).type());
  }
}

// The marker files of a folder as "{folder name}/{file name}".
void add_bundle_tree(const fs::path& root, const fs::path& relative, std::string_view folder_name,
                     Collected& list) {
  list_folder(root, relative, list, is_marker_name, [&](const std::string& name, fs::file_type t) {
    if (t == fs::file_type::regular) {
      list.entries.push_back(
          {root, relative / name, fmt::format("{}/{}", folder_name, name), std::nullopt});
    } else if (t == fs::file_type::symlink) {
      list.skipped.push_back(
          fmt::format(fmt::runtime(kLinkSkipped), redact_path(root / relative / name)));
    }
  });
}

void sort_bundle_entries(std::vector<BundleEntry>& list) {
  for (auto& e : list) {
    struct stat st {};
    if (::lstat(e.source().c_str(), &st) == 0) e.info = st;
  }
  auto mtime = [](const struct stat& st) {
    return std::pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  std::stable_sort(list.begin(), list.end(), [&](const BundleEntry& a, const BundleEntry& b) {
    if (a.info && b.info) return mtime(*a.info) > mtime(*b.info);
    return a.info.has_value() && !b.info.has_value();
  });
}

bool is_text_name(const fs::path& source) {
  std::string ext = text::ascii_lower(source.extension().string());
  return ext == ".log" || ext == ".txt" || ext == ".cfg" || ext == ".json" || ext == ".jsonl";
}

// Writes into a std::string through libarchive's client callbacks.
class ZipWriter {
 public:
  explicit ZipWriter(std::string& buffer) : buffer_(buffer), a_(archive_write_new()) {}
  ~ZipWriter() {
    if (a_) archive_write_free(a_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status<std::string> open() {
    if (!a_) return err(std::string("out of memory"));
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a_) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open(a_, this, nullptr, &ZipWriter::write_cb, nullptr) != ARCHIVE_OK) {
      return err(error_text());
    }
    return Unit{};
  }

  // One whole entry with the fixed time stamp and no owner.
  Status<std::string> add(const std::string& name, std::string_view data) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    if (!entry) return err(std::string("out of memory"));
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(entry.get(), dos_epoch(), 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a_, entry.get()) != ARCHIVE_OK) return err(error_text());
    std::size_t at = 0;
    while (at < data.size()) {
      la_ssize_t n = archive_write_data(a_, data.data() + at, data.size() - at);
      if (n <= 0) return err(error_text());
      at += static_cast<std::size_t>(n);
    }
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return err(error_text());
    return Unit{};
  }

  Status<std::string> finish() {
    if (archive_write_close(a_) != ARCHIVE_OK) return err(error_text());
    return Unit{};
  }

 private:
  static la_ssize_t write_cb(struct archive*, void* self, const void* data, size_t size) {
    static_cast<ZipWriter*>(self)->buffer_.append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  }

  // ZIP keeps DOS times in local time: the local 1980-01-01 00:00:00 is the DOS epoch whatever
  // the time zone.
  static time_t dos_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

  std::string error_text() const {
    const char* e = a_ ? archive_error_string(a_) : nullptr;
    return e ? e : "unknown archive error";
  }

  std::string& buffer_;
  struct archive* a_;
};

struct ReadFile {
  std::string bytes;
  bool tail = false;
};

// Why a file was not read: a link or no regular file (a line of its own in the skipped list),
// or the system's text.
struct ReadError {
  enum class Kind { kLink, kNotRegular, kFailed };
  Kind kind = Kind::kFailed;
  std::string message;
};

std::string errno_text() { return std::strerror(errno); }

// Opens `relative` below `root` for reading without following a link at any step below the
// root, and only when it is a regular file (a FIFO never blocks the open).
Result<platform::UniqueFd, ReadError> open_below(const fs::path& root, const fs::path& relative) {
  auto failed = [](int code) {
    if (code == ELOOP || code == ENOTDIR) return ReadError{ReadError::Kind::kLink, {}};
    return ReadError{ReadError::Kind::kFailed, std::strerror(code)};
  };
  platform::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return err(ReadError{ReadError::Kind::kFailed, errno_text()});
  const fs::path folder = relative.parent_path();
  for (const auto& part : folder) {
    platform::UniqueFd next(
        ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return err(failed(errno));
    dir = std::move(next);
  }
  platform::UniqueFd fd(::openat(dir.get(), relative.filename().c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return err(failed(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(ReadError{ReadError::Kind::kFailed, errno_text()});
  if (!S_ISREG(st.st_mode)) return err(ReadError{ReadError::Kind::kNotRegular, {}});
  return fd;
}

// `size` bytes from `offset`, or fewer when the file ends first.
Result<std::string, ReadError> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  std::uint64_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(ReadError{ReadError::Kind::kFailed, errno_text()});
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// How far before a text tail's cut its first line is looked for.
constexpr std::uint64_t kLineLookback = 64 * 1024;

// The tail of a text from its cut, read with the bytes before it (`before`): its first line is
// dropped when it began before the cut and, read whole, holds dictated words, which the cut
// would otherwise leave without their mark; so is one that began too far back to tell.
std::string text_tail(std::string_view before, std::string_view tail, bool before_is_start) {
  if (before.empty() || before.back() == '\n') return std::string(tail);
  const auto line_end = tail.find('\n');
  const std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : tail.substr(line_end + 1);
  const auto line_start = before.rfind('\n');
  if (line_start == std::string_view::npos && !before_is_start) return std::string(rest);
  const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string line(before.substr(from));
  line.append(tail.substr(0, tail.size() - rest.size()));
  if (redact_dictation_text(line) != line) return std::string(rest);
  return std::string(tail);
}

// At most the budget's bytes of the file: a larger one only its last bytes (a text from a line
// start, see text_tail).
Result<ReadFile, ReadError> read_bundle_file(int fd, bool is_text) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(ReadError{ReadError::Kind::kFailed, errno_text()});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ReadFile file;
  file.tail = size > kBundleFileBudget;
  const std::uint64_t cut = file.tail ? size - kBundleFileBudget : 0;
  const std::uint64_t from = is_text && cut > kLineLookback ? cut - kLineLookback
                             : is_text                      ? 0
                                                            : cut;
  auto bytes = read_at(fd, from, size - from);
  if (!bytes) return err(std::move(bytes).error());
  if (bytes->size() != size - from) {
    return err(ReadError{ReadError::Kind::kFailed, "the file shrank while it was read"});
  }
  const std::string_view all = *bytes;
  const std::size_t at = static_cast<std::size_t>(cut - from);
  file.bytes = is_text && file.tail ? text_tail(all.substr(0, at), all.substr(at), from == 0)
                                    : std::string(all.substr(at));
  return file;
}

Json summary(const fs::path& data_root, const fs::path& local_root) {
  std::error_code ec;
  auto markers = [](const fs::path& folder) { return Json(list_package_markers(folder)); };
  Json s = Json::object();
  s["created_at"] = store::utc_timestamp();
  s["data_root"] = redact_path(data_root);
  s["local_root"] = redact_path(local_root);
  s["runtime_python_exists"] = fs::is_regular_file(local_root / "runtime/bin/python", ec);
  s["runtime_pyvenv_exists"] = fs::is_regular_file(local_root / "runtime/pyvenv.cfg", ec);
  s["model_cache_exists"] = fs::is_directory(local_root / "models/hf_cache", ec);
  s["model_package_markers"] = markers(local_root / "models/hf_cache");
  s["runtime_package_markers"] = markers(local_root / "runtime");
  return s;
}

Collected collect_entries(const fs::path& data_root, const fs::path& local_root) {
  Collected list;
  list_folder(data_root, "logs", list, is_bundled_log_name,
              [&](const std::string& name, fs::file_type type) {
                if (type == fs::file_type::regular) {
                  list.entries.push_back(
                      {data_root, fs::path("logs") / name, "logs/" + name, std::nullopt});
                } else if (type == fs::file_type::symlink) {
                  list.skipped.push_back(fmt::format(fmt::runtime(kLinkSkipped),
                                                     redact_path(data_root / "logs" / name)));
                }
              });
  add_bundle_file(data_root, "config/settings.json", "config/settings.json", list);
  add_bundle_file(data_root, "config/active-package.json", "config/active-package.json", list);
  add_bundle_file(data_root, "installer-system-check.json", "config/installer-system-check.json",
                  list);
  add_bundle_file(local_root, "logs/setup.log", "setup/setup.log", list);
  add_bundle_file(local_root, "runtime/pyvenv.cfg", "runtime/pyvenv.cfg", list);
  add_bundle_tree(local_root, "runtime", "runtime", list);
  add_bundle_tree(local_root, "models/hf_cache", "models/hf_cache", list);
  return list;
}

}  // namespace

bool is_bundled_log_name(std::string_view name) {
  // talvero-YYYY-MM-DD.log
  static constexpr std::string_view kShape = "talvero-0000-00-00.log";
  if (name.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool digit = kShape[i] == '0';
    if (digit ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> list_package_markers(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name) && is_marker_name(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status<std::string> build_diagnostic_bundle(const fs::path& data_root, const fs::path& local_root,
                                            std::string& buffer) {
  std::string summary_text;
  try {
    summary_text = summary(data_root, local_root).dump(2);
  } catch (const std::exception& e) {
    return err(fmt::format("Diagnose-Zusammenfassung konnte nicht erstellt werden: {}", e.what()));
  }
  ZipWriter zip(buffer);
  auto write_failed = [](const std::string& e) {
    return fmt::format("Diagnose-ZIP konnte nicht geschrieben werden: {}", e);
  };
  if (auto opened = zip.open(); !opened) return err(write_failed(opened.error()));
  if (auto added = zip.add("diagnose/summary.json", summary_text); !added) {
    return err(write_failed(added.error()));
  }

  auto [entries, skipped] = collect_entries(data_root, local_root);
  sort_bundle_entries(entries);
  std::uint64_t total = summary_text.size();
  for (const auto& entry : entries) {
    const std::string shown = redact_path(entry.source());
    const std::uint64_t counted =
        entry.info ? std::min<std::uint64_t>(entry.info->st_size, kBundleFileBudget) : 0;
    if (total + counted > kBundleTotalBudget) {
      skipped.push_back(fmt::format("{}: ausgelassen, Einsendung sonst zu groß", shown));
      continue;
    }
    const bool is_text = is_text_name(entry.relative);
    auto opened = open_below(entry.root, entry.relative);
    auto file = opened ? read_bundle_file(opened->get(), is_text)
                       : Result<ReadFile, ReadError>(err(std::move(opened).error()));
    if (!file) {
      const ReadError& e = file.error();
      skipped.push_back(e.kind == ReadError::Kind::kLink
                            ? fmt::format(fmt::runtime(kLinkSkipped), shown)
                        : e.kind == ReadError::Kind::kNotRegular
                            ? fmt::format(fmt::runtime(kNotRegularSkipped), shown)
                            : fmt::format("{}: {}", shown, e.message));
      continue;
    }
    std::string data;
    if (file->tail) data = fmt::format("[gekürzt: letzte {} Bytes]\n", file->bytes.size());
    if (is_text) {
      data += redact_profile_folder(redact_dictation_text(text::utf8_lossy(file->bytes)));
    } else {
      data += file->bytes;
    }
    const std::string name = file->tail ? fmt::format("{}.tail.txt", entry.name) : entry.name;
    if (auto added = zip.add(name, data); !added) {
      skipped.push_back(fmt::format("{}: {}", shown, added.error()));
      continue;
    }
    total += counted;
  }

  if (!skipped.empty()) {
    std::string list;
    for (const auto& line : skipped) {
      if (!list.empty()) list.push_back('\n');
      list += line;
    }
    if (auto added = zip.add("diagnose/skipped-files.txt", list); !added) {
      return err(write_failed(added.error()));
    }
  }
  if (auto finished = zip.finish(); !finished) {
    return err(fmt::format("Diagnose-ZIP konnte nicht abgeschlossen werden: {}", finished.error()));
  }
  return Unit{};
}

}  // namespace talvero::setup::diagnostics
