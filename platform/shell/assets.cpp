/*
 * Supplies what is needed to serve the page's files: the content security policy, the MIME type of
 * a path, and the test for HTML pages. Paths are judged by their ending alone, and case matters,
 * so "A.PNG" is not taken for an image.
 */
#include "talvero/platform/shell/assets.h"

#include <array>
#include <utility>

namespace talvero::platform::shell {

std::string content_security_policy(const std::vector<CspHash>& hashes) {
  std::string scripts = "script-src 'self'";
  std::string styles = "style-src 'self'";
  for (const auto& h : hashes) {
    std::string& target = h.kind == CspHash::Kind::kScript ? scripts : styles;
    // The value goes in unchanged, so it must already have its single quotes: a script hash
    // 'sha256-x' gives "script-src 'self' 'sha256-x'". An empty list leaves just 'self'.
    target += ' ';
    target += h.value;
  }
  return "default-src 'self'; " + scripts + "; " + styles +
         "; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  // The length is compared first because the subtraction would wrap around for a path shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::string_view mime_type_for(std::string_view path) {
  // The size must match the number of rows. A spare row would hold an empty extension, which ends
  // every path.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".icns", "image/icns"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The leading dot keeps "a.mjs" from matching ".js", so the order of the rows does not matter.
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

bool is_page_path(std::string_view path) { return ends_with(path, ".html"); }

}  // namespace talvero::platform::shell
