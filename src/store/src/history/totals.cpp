/*
 * Keeps the totals of the history in one JSON file and answers them as a command. Both ways of
 * asking go through `read_total_stats`, where a file that does not exist counts as zeros and a
 * damaged one is an error. `load_total_stats` turns that error into zeros as well, while
 * `statistik_gesamt` hands it to the caller. Saving and answering share `total_stats_json`, so
 * file and answer have the same members in the same order.
 */
#include "talvero/store/totals.h"

#include <cmath>

#include "talvero/store/data_files.h"
#include "talvero/store/paths.h"

namespace talvero::store {
namespace {

// Reads `key` into `out` when present; false when its value does not fit.
bool read_count(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

}  // namespace

Result<Gesamtzahlen, DataFileError> read_total_stats(const std::filesystem::path& path) {
  auto content = read_whole_file(path, kMaxConfigFileBytes);
  if (!content) {
    if (content.error().not_found) return Gesamtzahlen{};
    return err(content.error().error);
  }
  auto parsed = parse_json_strict(*content, {.skip_byte_order_marks = true});
  if (!parsed) return err(DataFileError::parse(parsed.error().text()));
  const Json& obj = *parsed;
  if (!obj.is_object()) return err(DataFileError::parse("the totals are not a JSON object"));

  Gesamtzahlen totals;
  // A member that is absent keeps its zero, but one wrong value fails the whole read: with diktate
  // 5 and tage "3", the 5 is not returned either.
  if (!read_count(obj, "diktate", totals.diktate) || !read_count(obj, "woerter", totals.woerter) ||
      !read_count(obj, "tage", totals.tage)) {
    return err(DataFileError::parse("a count of the totals is not an unsigned integer"));
  }
  if (auto it = obj.find("sprechsekunden"); it != obj.end()) {
    if (!it->is_number()) return err(DataFileError::parse("sprechsekunden is not a number"));
    totals.sprechsekunden = it->get<double>();
  }
  if (auto it = obj.find("gezaehlt_bis"); it != obj.end()) {
    if (!it->is_string()) return err(DataFileError::parse("gezaehlt_bis is not a text"));
    totals.gezaehlt_bis = it->get<std::string>();
  }
  return totals;
}

Gesamtzahlen load_total_stats() { return read_total_stats(totals_path()).value_or(Gesamtzahlen{}); }

Json total_stats_json(const Gesamtzahlen& totals) {
  return Json{{"diktate", totals.diktate},
              {"woerter", totals.woerter},
              {"sprechsekunden", totals.sprechsekunden},
              {"tage", totals.tage},
              {"gezaehlt_bis", totals.gezaehlt_bis}};
}

Status<DataFileError> save_total_stats(const std::filesystem::path& path,
                                       const Gesamtzahlen& totals) {
  // Checked before the file is touched: JSON has no infinity or NaN, and the null that the library
  // writes for them would fail the next read.
  if (!std::isfinite(totals.sprechsekunden)) {
    return err(DataFileError::parse("sprechsekunden is not a finite number"));
  }
  return write_json_atomic(path, total_stats_json(totals), /*trailing_newline=*/true);
}

CommandResult statistik_gesamt() {
  auto totals = read_total_stats(totals_path());
  if (!totals) return err(data_file_error_json(totals.error()));
  return total_stats_json(*totals);
}

}  // namespace talvero::store
