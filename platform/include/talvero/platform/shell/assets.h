// The front-end files a shell serves, and the content-security policy of its pages.
//
// A source is keyed by URL path ("/index.html"); `get` returns the file's bytes exactly as they
// were built, or nothing for an unknown path. The hashes are those of the pages' inline scripts
// and styles ("'sha256-...'"), which the policy must allow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::platform::shell {

struct CspHash {
  enum class Kind { kScript, kStyle };
  Kind kind = Kind::kScript;
  std::string value;  // "'sha256-" + 44 Base64 characters + "'"
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  virtual std::vector<CspHash> csp_hashes() const = 0;
};

// The policy every page is served with: everything from the shell's own origin, inline code only
// by hash, no plugins, no framing.
std::string content_security_policy(const std::vector<CspHash>& hashes);

// Content-Type by the path's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// Whether the path names a page (ends in ".html").
bool is_page_path(std::string_view path);

}  // namespace talvero::platform::shell
