#include "talvero/setup/diagnostics/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>

#include "talvero/common/json.h"
#include "talvero/common/text.h"
#include "talvero/setup/diagnostics/redaction.h"
#include "talvero/store/session_log.h"

namespace talvero::setup::diagnostics {

namespace fs = std::filesystem;

namespace {

struct BundleEntry {
  fs::path source;
  std::string name;
  std::optional<fs::file_time_type> mtime;  // none: its information cannot be read
};

bool is_marker_name(std::string_view name) {
  return name.starts_with(".talvero-") && name.ends_with(".json");
}

void add_bundle_file(const fs::path& source, std::string name, std::vector<BundleEntry>& list) {
  std::error_code ec;
  if (fs::is_regular_file(source, ec)) list.push_back({source, std::move(name), std::nullopt});
}

void add_bundle_tree(const fs::path& folder, std::string_view folder_name,
                     std::vector<BundleEntry>& list) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!text::is_valid_utf8(name) || !is_marker_name(name) || !it->is_regular_file(type_ec)) {
      continue;
    }
    list.push_back({it->path(), fmt::format("{}/{}", folder_name, name), std::nullopt});
  }
}

void sort_bundle_entries(std::vector<BundleEntry>& list) {
  for (auto& e : list) {
    std::error_code ec;
    auto t = fs::last_write_time(e.source, ec);
    if (!ec) e.mtime = t;
  }
  std::stable_sort(list.begin(), list.end(), [](const BundleEntry& a, const BundleEntry& b) {
    if (a.mtime && b.mtime) return *a.mtime > *b.mtime;
    return a.mtime.has_value() && !b.mtime.has_value();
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

// At most the budget's bytes of the file: a larger one only its last bytes, after a header.
Result<ReadFile, std::string> read_bundle_file(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return err(std::generic_category().message(errno));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (!in) return err(std::string("cannot read its size"));
  ReadFile file;
  file.tail = size > kBundleFileBudget;
  const std::uint64_t take = std::min<std::uint64_t>(size, kBundleFileBudget);
  in.seekg(static_cast<std::streamoff>(size - take));
  file.bytes.resize(take);
  in.read(file.bytes.data(), static_cast<std::streamsize>(take));
  if (in.gcount() != static_cast<std::streamsize>(take)) {
    return err(std::string("the file shrank while it was read"));
  }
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

std::vector<BundleEntry> collect_entries(const fs::path& data_root, const fs::path& local_root) {
  std::vector<BundleEntry> list;
  std::error_code ec;
  for (fs::directory_iterator it(data_root / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (!is_bundled_log_name(name) || !it->is_regular_file(type_ec)) continue;
    list.push_back({it->path(), "logs/" + name, std::nullopt});
  }
  add_bundle_file(data_root / "config/settings.json", "config/settings.json", list);
  add_bundle_file(data_root / "config/active-package.json", "config/active-package.json", list);
  add_bundle_file(data_root / "installer-system-check.json", "config/installer-system-check.json",
                  list);
  add_bundle_file(local_root / "logs/setup.log", "setup/setup.log", list);
  add_bundle_file(local_root / "runtime/pyvenv.cfg", "runtime/pyvenv.cfg", list);
  add_bundle_tree(local_root / "runtime", "runtime", list);
  add_bundle_tree(local_root / "models/hf_cache", "models/hf_cache", list);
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

  auto entries = collect_entries(data_root, local_root);
  sort_bundle_entries(entries);
  std::vector<std::string> skipped;
  std::uint64_t total = summary_text.size();
  for (const auto& entry : entries) {
    std::error_code ec;
    const auto size = fs::file_size(entry.source, ec);
    const std::uint64_t counted = ec ? 0 : std::min<std::uint64_t>(size, kBundleFileBudget);
    if (total + counted > kBundleTotalBudget) {
      skipped.push_back(
          fmt::format("{}: ausgelassen, Einsendung sonst zu groß", redact_path(entry.source)));
      continue;
    }
    auto file = read_bundle_file(entry.source);
    if (!file) {
      skipped.push_back(fmt::format("{}: {}", redact_path(entry.source), file.error()));
      continue;
    }
    std::string data;
    if (file->tail) data = fmt::format("[gekürzt: letzte {} Bytes]\n", kBundleFileBudget);
    if (is_text_name(entry.source)) {
      data += redact_profile_folder(redact_dictation_text(text::utf8_lossy(file->bytes)));
    } else {
      data += file->bytes;
    }
    const std::string name = file->tail ? fmt::format("{}.tail.txt", entry.name) : entry.name;
    if (auto added = zip.add(name, data); !added) {
      skipped.push_back(fmt::format("{}: {}", redact_path(entry.source), added.error()));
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
