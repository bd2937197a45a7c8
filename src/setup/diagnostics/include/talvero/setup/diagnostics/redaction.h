// What the diagnostics bundle removes before anything leaves the machine: the user's folders in
// paths and texts, and the dictated words of logged recognition results.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvero::setup::diagnostics {

// A path for the bundle: a known folder at its start becomes its placeholder ("%APPDATA%",
// "%LOCALAPPDATA%", "%USERPROFILE%", "%XDG_CONFIG_HOME%", "%XDG_DATA_HOME%", "~" for HOME, tried
// in this order, only where the folder ends at a separator or at the path's end); any other
// path shows only its last component as "…/{}" ("…" without one).
std::string redact_path(const std::filesystem::path& path);

// Dictated words in log lines, their marks found in any ASCII case: a line with
// "hallucination (" and a later "): " keeps its text up to that "): ", a line with
// "nachbearbeitung ersetzt=" (learned replacements) its text up to that "=" and a closing
// " elapsed_us=<digits>"; in between stands "[Diktattext entfernt]" (then the line feed, when the
// line had one). The first mark of a line counts.
std::string redact_dictation_text(std::string_view text);

// The profile folder (USERPROFILE, else HOME) becomes "%USERPROFILE%" wherever it stands as a
// whole path component, ASCII case ignored, in each of the forms a log may write it: as is,
// with either separator, JSON-escaped, \u-escaped and URL-encoded.
std::string redact_profile_folder(std::string_view text);

}  // namespace talvero::setup::diagnostics
