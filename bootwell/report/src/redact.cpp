/*
 * Text is cleaned in two stages: one left-to-right scan replaces anything that starts like a local
 * path with a placeholder, then the user name and the computer name are replaced wherever they
 * occur. The names are matched without regard to ASCII case and without word boundaries. One entry
 * point takes both names from its caller, the other asks the platform for them and passes them on.
 */
#include "talvero/bootwell/report/redact.h"

#include "talvero/platform/user_identity.h"

namespace talvero::bootwell {

namespace {

constexpr std::string_view kLocalPath = "<local-path>";
constexpr std::string_view kRedacted = "<redacted>";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A colon ends a path only before whitespace: "C:\tmp\a: kaputt" stops at the second colon,
// "C:\a:b c" is one path. A plain space ends nothing, so an unquoted path takes in the words after
// it.
bool is_terminator(std::string_view s, std::size_t i) {
  char c = s[i];
  if (c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`') return true;
  if (c != ':' || i + 1 >= s.size()) return false;
  char next = s[i + 1];
  return next == '\t' || next == '\n' || next == '\f' || next == '\r' || next == ' ';
}

// The bracket that closes a path opened right after `opening`, or 0.
char closing_bracket(char opening) {
  switch (opening) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return 0;
  }
}

// What may stand right before a POSIX path.
bool opens_posix_path(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '(':
    case '[':
    case '{':
    case '<':
    case '`':
    case '=':
    case ',':
    case ':':
      return true;
    default:
      return false;
  }
}

// The length of the path prefix starting at i, or 0 when no path starts there.
std::size_t path_prefix(std::string_view s, std::size_t i) {
  std::size_t left = s.size() - i;
  if (left >= 3 && is_ascii_letter(s[i]) && s[i + 1] == ':' &&
      (s[i + 2] == '\\' || s[i + 2] == '/')) {
    return 3;
  }
  if (left >= 2 && ((s[i] == '\\' && s[i + 1] == '\\') || (s[i] == '/' && s[i + 1] == '/'))) {
    return 2;
  }
  // A lone slash needs an opening character before it, which keeps "a/b" and "1/2" intact.
  bool after_opening = i == 0 || opens_posix_path(s[i - 1]);
  if (after_opening && s[i] == '/') return 1;
  if (after_opening && left >= 2 && s[i] == '~' && s[i + 1] == '/') return 2;
  return 0;
}

std::string redact_paths(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t prefix = path_prefix(s, i);
    if (prefix == 0) {
      out.push_back(s[i++]);
      continue;
    }
    // A path in brackets ends at the bracket that closes it; pairs inside it ("Program Files
    // (x86)") are its own.
    const char open = i > 0 ? s[i - 1] : '\0';
    const char close = closing_bracket(open);
    int depth = 0;
    out += kLocalPath;
    i += prefix;
    for (; i < s.size() && !is_terminator(s, i); ++i) {
      if (close == 0) continue;
      if (s[i] == open) ++depth;
      // In "(C:\Program Files (x86)\app)" the inner pair takes depth to 1 and back to 0; the last
      // bracket finds 0 and stops the scan. It is not consumed, so the outer loop copies it.
      if (s[i] == close && depth-- == 0) break;
    }
  }
  return out;
}

bool matches_at(std::string_view s, std::size_t i, std::string_view name) {
  if (s.size() - i < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (fold(s[i + k]) != fold(name[k])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string redact_name(std::string text, std::string_view name) {
  // An empty name would match everywhere and advance by zero, so the loop below would never end.
  if (trim(name).empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Bytes outside ASCII must be equal: "Zoë" does not match "ZOË".
    if (matches_at(text, i, name)) {
      out += kRedacted;
      i += name.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace

std::string redact_text_with(std::string_view text, std::string_view user_name,
                             std::string_view computer_name) {
  return redact_name(redact_name(redact_paths(text), user_name), computer_name);
}

std::string redact_text(std::string_view text) {
  return redact_text_with(text, platform::user_name(), platform::computer_name());
}

}  // namespace talvero::bootwell
