// The text of seeded history entries: German and English words in a pseudo-random order, 64
// characters or a few more, as the page's benchmark seeds them; it shrinks under compression
// about as dictated text does, unlike one sentence repeated.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

namespace talvero::bench {

class DictationWords {
 public:
  std::string next_text() {
    static constexpr const char* kWords[] = {
        "Bitte",  "schick", "mir", "den",     "Bericht", "bis", "morgen",
        "früh",   "danke",  "und", "das",     "Angebot", "für", "Kunden",
        "prüfen", "Termin", "the", "meeting", "notes",   "are", "ready"};
    std::string text;
    while (text.size() < 64) {
      random_ = (random_ * 1103515245u + 12345u) & 0x7fffffffu;
      text += (text.empty() ? "" : " ") + std::string(kWords[random_ % std::size(kWords)]);
    }
    return text;
  }

 private:
  std::uint32_t random_ = 1;
};

}  // namespace talvero::bench
