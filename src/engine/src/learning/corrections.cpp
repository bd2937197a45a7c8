/*
 * Appends corrections to a log of one JSON object per line and reads them back. read_corrections
 * turns the file into records and drops lines it can't parse; corrections_load repackages those
 * records as a JSON array. A missing log counts as empty, while other read failures come back as
 * errors.
 */
#include "talvero/engine/learning/corrections.h"

#include <sys/stat.h>

#include <cerrno>

#include "talvero/common/json.h"
#include "talvero/common/text.h"
#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"
#include "talvero/store/session_log.h"

namespace talvero::engine {
namespace {

using store::DataFileError;

std::optional<RawCorrection> parse_correction_line(std::string_view line) {
  auto parsed = parse_json_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RawCorrection c;
  // The three members must be present and strings; further members are ignored.
  for (auto [key, slot] : {std::pair{"ts", &c.ts}, std::pair{"original", &c.original},
                           std::pair{"corrected", &c.corrected}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return c;
}

}  // namespace

Result<std::vector<RawCorrection>, DataFileError> read_corrections(
    const std::filesystem::path& path) {
  struct stat st {};
  // Checked before reading so that a missing file, or a parent that isn't a directory, gives an
  // empty list instead of an error.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<RawCorrection>{};
    return err(DataFileError::from_errno(errno));
  }
  auto content = store::read_whole_file(path, store::kMaxLogFileBytes);
  if (!content) return err(std::move(content.error().error));
  std::vector<RawCorrection> out;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view piece = text::trim(rest.substr(0, end));
    // A last line without a newline gives npos. Adding 1 to that wraps to 0, nothing would be
    // removed and the loop would never end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (piece.empty()) continue;
    if (auto c = parse_correction_line(piece)) out.push_back(std::move(*c));
  }
  return out;
}

Status<std::string> log_correction(std::string_view original, std::string_view corrected,
                                   Clock& clock) {
  // The keys are written in alphabetical order, corrected first, whatever the order here.
  SortedJson line = {{"ts", store::utc_timestamp(clock)},
                     {"original", std::string(original)},
                     {"corrected", std::string(corrected)}};
  if (auto appended = store::append_json_line(store::corrections_path(), line); !appended) {
    return err(appended.error().text());
  }
  return Unit{};
}

store::CommandResult corrections_load() {
  auto corrections = read_corrections(store::corrections_path());
  if (!corrections) return err(store::data_file_error_json(corrections.error()));
  Json out = Json::array();
  for (const RawCorrection& c : *corrections) {
    out.push_back(Json{{"ts", c.ts}, {"original", c.original}, {"corrected", c.corrected}});
  }
  return out;
}

}  // namespace talvero::engine
