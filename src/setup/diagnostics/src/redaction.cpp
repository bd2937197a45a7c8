#include "talvero/setup/diagnostics/redaction.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include "talvero/common/text.h"

namespace talvero::setup::diagnostics {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = ::getenv(name);
  if (!v || !*v) return std::nullopt;
  return text::utf8_lossy(v);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A folder value without its trailing separators ("/home/ab/" is "/home/ab"); a bare root
// stays as it is.
std::string without_trailing_separators(std::string value) {
  while (value.size() > 1 && is_separator(value.back())) value.pop_back();
  return value;
}

// Whether `prefix` of `text` ends where a path component ends.
bool ends_component(std::string_view text, std::size_t end) {
  return end == text.size() || is_separator(text[end]) || (end > 0 && is_separator(text[end - 1]));
}

// A character that may continue a file name: a match followed by one is part of a longer name.
bool continues_name(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-' || c == '.' || c >= 0x80;
}

bool equal_ignoring_ascii_case_at(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  return text::equals_ignore_ascii_case(text.substr(at, word.size()), word);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(s, at, hit - at).append(to);
  }
  return out.append(s, at);
}

// Non-ASCII scalars as JSON writes them with only ASCII output: \u00f6, surrogate pairs
// beyond the basic plane.
std::string unicode_escaped(std::string_view utf8) {
  std::string out;
  char buf[16];
  for (char32_t c : text::to_scalars(utf8)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      const unsigned v = static_cast<unsigned>(c) - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
      out += buf;
    }
  }
  return out;
}

// Percent-encoding of every byte outside the unreserved set.
std::string url_encoded(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (continues_name(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The written forms of a folder, longest first.
std::vector<std::string> written_forms(const std::string& folder) {
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  for (const std::string& base :
       {folder, replace_all(folder, "\\", "/"), replace_all(folder, "/", "\\")}) {
    const std::string json = replace_all(base, "\\", "\\\\");
    for (const std::string& form : {base, json, replace_all(json, "/", "\\/")}) {
      add(form);
      add(unicode_escaped(form));  // as JSON writers with ASCII-only output put it
    }
    add(url_encoded(base));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

}  // namespace

std::string redact_path(const std::filesystem::path& path) {
  const std::string text = text::utf8_lossy(path.string());
  struct Folder {
    const char* variable;
    const char* placeholder;
  };
  static constexpr std::array<Folder, 6> kFolders = {{
      {"APPDATA", "%APPDATA%"},
      {"LOCALAPPDATA", "%LOCALAPPDATA%"},
      {"USERPROFILE", "%USERPROFILE%"},
      {"XDG_CONFIG_HOME", "%XDG_CONFIG_HOME%"},
      {"XDG_DATA_HOME", "%XDG_DATA_HOME%"},
      {"HOME", "~"},
  }};
  for (const auto& folder : kFolders) {
    auto value = env_value(folder.variable);
    if (!value) continue;
    const std::string prefix = without_trailing_separators(*value);
    if (text.starts_with(prefix) && ends_component(text, prefix.size())) {
      return folder.placeholder + text.substr(prefix.size());
    }
  }
  const std::string last = text::utf8_lossy(path.filename().string());
  if (last.empty()) return "…";
  return "…/" + last;
}

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The " elapsed_us=<digits>" that the replacement line ends with, when `rest` ends so: it is the
// program's own, whatever the replacements before it hold.
std::string_view elapsed_suffix(std::string_view rest) {
  static constexpr std::string_view kElapsed = " elapsed_us=";
  auto at = rest.rfind(kElapsed);
  if (at == std::string_view::npos) return {};
  std::string_view digits = rest.substr(at + kElapsed.size());
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return {};
  return rest.substr(at);
}

// One line without its line ending: where its dictated words begin (they run to its end, but
// for a suffix to keep), or nothing when it holds none.
struct DictatedPart {
  std::size_t begin;
  std::string_view keep_after;
};
std::optional<DictatedPart> dictated_part(std::string_view line) {
  static constexpr std::string_view kResult = "hallucination (";
  static constexpr std::string_view kResultEnd = "): ";
  static constexpr std::string_view kReplaced = "nachbearbeitung ersetzt=";
  const std::string lower = text::ascii_lower(line);
  auto result = lower.find(kResult);
  auto result_end = result == std::string::npos ? result : lower.find(kResultEnd, result);
  auto replaced = lower.find(kReplaced);
  if (replaced != std::string::npos && (result_end == std::string::npos || replaced < result)) {
    const std::size_t begin = replaced + kReplaced.size();
    return DictatedPart{begin, elapsed_suffix(line.substr(begin))};
  }
  if (result_end == std::string::npos) return std::nullopt;
  return DictatedPart{result_end + kResultEnd.size(), {}};
}

}  // namespace

std::string redact_dictation_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto end = text.find('\n');
    const bool has_lf = end != std::string_view::npos;
    std::string_view line = text.substr(0, has_lf ? end + 1 : text.size());
    text.remove_prefix(line.size());
    std::string_view body = line;
    if (has_lf) body.remove_suffix(1);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    auto part = dictated_part(body);
    if (!part) {
      out.append(line);
      continue;
    }
    out.append(body.substr(0, part->begin))
        .append("[Diktattext entfernt]")
        .append(part->keep_after);
    if (has_lf) out.push_back('\n');
  }
  return out;
}

std::string redact_profile_folder(std::string_view text) {
  auto folder = env_value("USERPROFILE");
  if (!folder) folder = env_value("HOME");
  if (!folder) return std::string(text);
  const std::string value = without_trailing_separators(*folder);
  // A root folder would match every path.
  if (value.size() < 2) return std::string(text);
  const auto forms = written_forms(value);
  std::array<bool, 256> starts{};
  for (const auto& form : forms) {
    const auto c = static_cast<unsigned char>(form[0]);
    starts[c] = starts[std::tolower(c)] = starts[std::toupper(c)] = true;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // Copy the run that no form can start in at once.
    std::size_t run = at;
    while (run < text.size() && !starts[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text, at, run - at);
    at = run;
    if (at == text.size()) break;
    bool replaced = false;
    for (const auto& form : forms) {
      const std::size_t end = at + form.size();
      if (!equal_ignoring_ascii_case_at(text, at, form)) continue;
      if (end < text.size() && continues_name(static_cast<unsigned char>(text[end]))) continue;
      out += "%USERPROFILE%";
      at = end;
      replaced = true;
      break;
    }
    if (!replaced) out.push_back(text[at++]);
  }
  return out;
}

}  // namespace talvero::setup::diagnostics
