/*
 * Converts between a program path and the text of an Exec line, in two layers that must be undone
 * in the opposite order. Writing quotes the argument and then escapes the whole value; reading
 * finds the key, removes the string escapes and only then splits the command line. The functions
 * share no state, only the set of characters that take a backslash inside quotes.
 */
#include "autostart_entry.h"

namespace talvero::shell {

namespace {

bool needs_backslash_in_quotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return goes too, so a file with CRLF line ends gives the same values.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string unescape_entry_value(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A lone backslash at the end stays as it is, and an unknown escape keeps both characters.
    // Reading pair by pair matters: two backslashes and an n give a backslash and an n, not a line
    // feed.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    char next = v[++i];
    switch (next) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
        break;
    }
  }
  return out;
}

}  // namespace

std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (needs_backslash_in_quotes(c)) out += '\\';
    // A single '%' starts a field code in an Exec value, so a literal one is written twice.
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_entry_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

std::optional<std::string> desktop_entry_value(std::string_view text, std::string_view key) {
  bool in_entry_group = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim_blanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != key) continue;
    // The first match wins. Blanks are trimmed before unescaping, so a leading blank written as
    // "\s" survives.
    return unescape_entry_value(trim_blanks(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> split_exec(std::string_view exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    // Blanks between arguments are skipped, so a run of them makes no empty argument; a quoted
    // empty string does make one.
    if (exec[i] == ' ' || exec[i] == '\t') {
      ++i;
      continue;
    }
    std::string arg;
    bool quoted = false;
    for (; i < exec.size(); ++i) {
      char c = exec[i];
      if (quoted) {
        if (c == '"') {
          quoted = false;
        } else if (c == '\\' && i + 1 < exec.size() && needs_backslash_in_quotes(exec[i + 1])) {
          arg += exec[++i];
        } else {
          arg += c;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ' ' || c == '\t') {
        break;
      } else {
        arg += c;
      }
      // The first '%' has been added above and its twin is passed over: "%%f" gives "%f". A '%'
      // without a twin stays.
      if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    }
    if (quoted) return std::nullopt;
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace talvero::shell
