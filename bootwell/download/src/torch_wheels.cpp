/*
 * Fetches two pinned wheels from a package index into a local folder and returns their paths. For
 * each pin, the index page is read into memory, its links are scanned for the first file name that
 * fits the pin, the Python tag and this platform, and the file is then either reused from disk or
 * downloaded. The digest in the link's fragment ties these steps together: it decides whether a
 * cached file may be reused and is what the download is checked against. The first failure ends
 * the run with a German message, while progress goes to the sink and steps to the setup log.
 */
#include "talvero/bootwell/download/torch_wheels.h"

#include <fmt/format.h>

#include <system_error>

#include "sha256.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/bootwell/files/setup_log.h"
#include "talvero/platform/http.h"
#include "talvero/platform/wheel_tags.h"

namespace talvero::bootwell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPageBytes = 10485760;
// The position matters: download_torch_wheels pairs entry n with bounds[n] and loops to a fixed 2,
// so a new entry needs changes there too. Each entry must contain "==", which pin_of relies on
// without checking.
constexpr const char* kWheels[] = {"torch==2.11.0", "torchaudio==2.11.0"};
constexpr std::string_view kPython = "cp311";

// Empty pieces are kept, so "a--b" gives three parts and an empty string gives one. The parts are
// views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t begin = 0;;) {
    std::size_t at = s.find(sep, begin);
    parts.push_back(s.substr(begin, at == std::string_view::npos ? s.npos : at - begin));
    if (at == std::string_view::npos) return parts;
    begin = at + 1;
  }
}

// A wheel tag may join several with dots, and one match is enough: "cp310.cp311" fits cp311.
bool any_of_tags(std::string_view compound, bool (*fits)(std::string_view)) {
  for (std::string_view tag : split(compound, '.')) {
    if (fits(tag)) return true;
  }
  return false;
}

bool is_python_tag(std::string_view tag) { return tag == kPython; }

struct Pin {
  std::string_view name;
  std::string_view version;
};

// "torch==2.11.0" as its name and version.
Pin pin_of(std::string_view entry) {
  // For "torch==2.11.0" `eq` is 5, so the name is the first five characters and the version starts
  // at 7.
  std::size_t eq = entry.find("==");
  return {entry.substr(0, eq), entry.substr(eq + 2)};
}
bool is_platform_tag(std::string_view tag) { return platform::runs_wheel_platform(tag); }

// The name with every "%2B" (exactly so) as "+"; other escapes stay.
std::string decode_plus(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // substr clamps at the end of the text, so a lone "%" in the last place is simply copied. A
    // lower-case "%2b" stays as it is, and wheel_fits then rejects the name for its "%".
    if (encoded.substr(i, 3) == "%2B") {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// The index page's text, at most 10 MiB.
Result<std::string, std::string> fetch_page(platform::HttpClient& client, const std::string& url) {
  std::string body;
  bool too_big = false;
  platform::HttpBodyHandler handler{nullptr, [&](std::string_view block) {
                                      // The check comes before the append, so `body` never grows
                                      // past the limit; a page of exactly that size still passes.
                                      if (body.size() + block.size() > kMaxPageBytes) {
                                        too_big = true;
                                        return false;
                                      }
                                      body.append(block);
                                      return true;
                                    }};
  auto r = client.get(url, {}, handler);
  // Tested before `r`, so an oversized page is reported as such whatever result the stopped
  // transfer gives.
  if (too_big) {
    return err(fmt::format("Wheel-Liste nicht lesbar: {}",
                           fmt::format("mehr als {} Bytes", kMaxPageBytes)));
  }
  if (!r) {
    if (r.error().kind == platform::HttpErrorKind::kConnect ||
        r.error().kind == platform::HttpErrorKind::kTls ||
        r.error().kind == platform::HttpErrorKind::kStatus) {
      return err(fmt::format("Wheel-Liste nicht erreichbar: {}", r.error().text()));
    }
    return err(fmt::format("Wheel-Liste nicht lesbar: {}", r.error().text()));
  }
  return body;
}

struct Bounds {
  uint8_t low;
  uint8_t high;
};

// Clamps before narrowing: 300 becomes 255 instead of wrapping to 44.
uint8_t saturate(unsigned v) { return static_cast<uint8_t>(std::min(255u, v)); }

}  // namespace

bool wheel_fits(std::string_view file_name, std::string_view name, std::string_view version) {
  // The name becomes a local file name and goes into setup.log: wheel characters only.
  for (char c : file_name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '+' || c == '-';
    if (!plain) return false;
  }
  constexpr std::string_view kSuffix = ".whl";
  // With "<=" a bare ".whl" is refused, and the subtraction on the next line cannot wrap because
  // it runs only for longer names.
  if (file_name.size() <= kSuffix.size() ||
      file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  auto parts = split(file_name.substr(0, file_name.size() - kSuffix.size()), '-');
  // Name, version, Python, ABI and platform make five parts; an optional build tag after the
  // version makes six. The tags are therefore counted from the end below.
  if (parts.size() != 5 && parts.size() != 6) return false;
  std::string_view wheel_version = parts[1];
  // A local build of the pinned version fits too: "2.11.0+cpu" passes, while "2.11.0+" and
  // "2.11.01" do not.
  std::string local_prefix = std::string(version) + "+";
  bool version_fits =
      wheel_version == version || (wheel_version.size() > local_prefix.size() &&
                                   wheel_version.substr(0, local_prefix.size()) == local_prefix);
  std::size_t n = parts.size();
  // The ABI tag is held to the same cp311 as the Python tag, so "abi3" or "none" wheels are
  // refused.
  return parts[0] == name && version_fits && any_of_tags(parts[n - 3], is_python_tag) &&
         any_of_tags(parts[n - 2], is_python_tag) && any_of_tags(parts[n - 1], is_platform_tag);
}

bool is_pinned_torch_wheel(std::string_view file_name) {
  for (const char* entry : kWheels) {
    Pin pin = pin_of(entry);
    if (wheel_fits(file_name, pin.name, pin.version)) return true;
  }
  return false;
}

// The first fitting link in page order wins. This is a plain text scan, so only links written
// exactly as href="..." are seen.
std::optional<WheelLink> find_wheel(std::string_view page, std::string_view index,
                                    std::string_view name, std::string_view version) {
  constexpr std::string_view kHref = "href=\"";
  std::size_t at = page.find(kHref);
  while (at != std::string_view::npos) {
    std::size_t begin = at + kHref.size();
    // Moves on to the next link before any `continue` below, otherwise a skipped link would loop
    // forever. It also bounds `piece`, so an unclosed quote cannot swallow the following link.
    at = page.find(kHref, begin);
    std::string_view piece =
        page.substr(begin, at == std::string_view::npos ? page.npos : at - begin);
    std::size_t quote = piece.find('"');
    if (quote == std::string_view::npos) continue;
    std::string_view link = piece.substr(0, quote);
    std::size_t hash = link.find('#');
    std::string_view address = link.substr(0, hash);
    std::optional<std::string_view> fragment;
    if (hash != std::string_view::npos) fragment = link.substr(hash + 1);
    std::size_t slash = address.rfind('/');
    std::string_view encoded =
        slash == std::string_view::npos ? address : address.substr(slash + 1);
    std::string file_name = decode_plus(encoded);
    if (!wheel_fits(file_name, name, version)) continue;
    // Only the last path segment of the link is kept and put under `index`; its own host and
    // folders are dropped. The URL keeps "%2B", while the local name has "+".
    WheelLink wheel{fmt::format("{}/{}", index, encoded), file_name, std::nullopt};
    constexpr std::string_view kSha = "sha256=";
    if (fragment && fragment->substr(0, kSha.size()) == kSha) {
      wheel.sha256 = std::string(fragment->substr(kSha.size()));
    }
    return wheel;
  }
  return std::nullopt;
}

// Maps a file's 0 to 100 percent onto low to high: with 10 and 58, 50 percent gives 10 + 48 * 50 /
// 100 = 34. The callback holds `sink` by reference, so the sink must outlive it.
DownloadProgress torch_download_progress(ProgressSink& sink, uint8_t low, uint8_t high, uint8_t n) {
  return [&sink, low, high, n](const DownloadReport& report) {
    unsigned span = high > low ? high - low : 0;
    ProgressUpdate u = progress_update("packages", "Talvero richtet sich ein.",
                                       saturate(low + span * report.percent / 100u),
                                       "Talvero lädt die Erkennungs-Basis auf deinen PC.");
    u.bytes_done = report.done;
    if (report.total_known) u.bytes_total = report.total;
    u.download_index = static_cast<uint8_t>(n + 1);
    u.download_count = 3;
    sink.emit(std::move(u));
  };
}

Result<std::vector<fs::path>, std::string> download_torch_wheels(const TorchWheelSource& source,
                                                                 uint8_t start, uint8_t end,
                                                                 ProgressSink& sink,
                                                                 const DownloadOptions& options) {
  // Stops one short of `end`, and the zero case keeps the subtraction from wrapping. With start 10
  // and end 60, span is 49, so the first wheel gets 10 to 57 and the second 57 to 59. If `end` is
  // not above `start`, both ranges shrink to `start`.
  unsigned top = end == 0 ? 0 : end - 1u;
  unsigned span = top > start ? top - start : 0;
  uint8_t middle = saturate(start + span * 96 / 100);
  uint8_t upper = saturate(start + span);
  const Bounds bounds[] = {{start, middle}, {middle, upper}};

  std::string index = source.index;
  while (!index.empty() && index.back() == '/') index.pop_back();
  std::vector<fs::path> wheels;
  platform::HttpClient client(options.http);
  for (uint8_t n = 0; n < 2; ++n) {
    Pin pin = pin_of(kWheels[n]);
    std::string name(pin.name);
    std::string version(pin.version);
    if (index.empty()) return err(std::string("Kein torch-Index konfiguriert."));
    std::string page_url = fmt::format("{}/{}/", index, name);
    append_setup_log(source.setup_log,
                     fmt::format("resolve {} {} wheel from {}", name, version, page_url));
    auto page = fetch_page(client, page_url);
    if (!page) return err(page.error());
    auto wheel = find_wheel(*page, index, name, version);
    if (!wheel) {
      return err(fmt::format("Kein passendes {}-Wheel ({}, {}, {}) gefunden.", name, version,
                             kPython, platform::kWheelPlatformName));
    }
    fs::path local = source.downloads / wheel->file_name;
    const Bounds& b = bounds[n];

    std::error_code ec;
    // Without a digest from the index a file on disk cannot be checked, so it is downloaded again.
    // An unreadable or differing file also falls through to the download.
    if (wheel->sha256 && fs::is_regular_file(local, ec)) {
      auto digest = sha256_file(local);
      if (digest && same_digest(*digest, *wheel->sha256)) {
        append_setup_log(source.setup_log,
                         fmt::format("reuse cached torch wheel {}", wheel->file_name));
        ProgressUpdate u = progress_update("packages", "Talvero richtet sich ein.", b.high,
                                           "Talvero nutzt die schon geladene Basis.");
        uint64_t size = fs::file_size(local, ec);
        // A failed size query only leaves out the byte counts; the verified wheel is still used.
        if (!ec) {
          u.bytes_done = size;
          u.bytes_total = size;
        }
        u.download_index = static_cast<uint8_t>(n + 1);
        u.download_count = 3;
        sink.emit(std::move(u));
        wheels.push_back(local);
        continue;
      }
    }
    if (!wheel->sha256) {
      append_setup_log(source.setup_log,
                       fmt::format("torch wheel {} has no sha256 on the index; only TLS vouches "
                                   "for it",
                                   wheel->file_name));
    }
    append_setup_log(source.setup_log,
                     fmt::format("download torch wheel {} from {}", name, wheel->url));
    // A copy per wheel, because each has its own digest; a digest already set in `options` is
    // replaced, even by none.
    DownloadOptions wheel_options = options;
    wheel_options.expected_sha256 = wheel->sha256;
    auto r = download_file(wheel->url, local, source.setup_log,
                           torch_download_progress(sink, b.low, b.high, n), wheel_options);
    if (!r) {
      if (r.error().kind == DownloadErrorKind::kDigestMismatch) {
        // A stale copy of that name must not be taken next time either.
        fs::remove(local, ec);
        return err(fmt::format("torch-Wheel-Hash stimmt nicht ({}).", name));
      }
      return err(fmt::format("torch-Wheel-Download fehlgeschlagen: {}", r.error().text()));
    }
    wheels.push_back(local);
  }
  return wheels;
}

}  // namespace talvero::bootwell
