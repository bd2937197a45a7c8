// The history file's text with seeded entries, for the benchmarks that write it themselves.
#pragma once

#include <ctime>
#include <string>

#include "history_seed.h"
#include "talvero/store/history.h"

namespace talvero::bench {

// `entries` lines of the history file, a year of them (`year_of` entries a year), oldest first.
inline std::string history_lines(int entries, int year_of) {
  std::string content;
  DictationWords words;
  for (int i = 0; i < entries; ++i) {
    std::time_t at = 1747807200 + static_cast<std::time_t>(i) * (365 * 86400 / year_of);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    store::RawTranscript e{ts, words.next_text(), i % 3 ? "German" : "English", 4.2};
    content += store::transcript_line(e) + "\n";
  }
  return content;
}

}  // namespace talvero::bench
