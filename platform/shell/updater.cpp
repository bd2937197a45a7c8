/*
 * Looks for a newer version at a configured endpoint and downloads its package while verifying the
 * signature. The add-on reads the settings once at start-up and keeps them as managed state, from
 * which build_updater makes an Updater with a checked address and a decoded key. check fetches the
 * manifest and turns it into an offer, or into nothing when there is no newer version. download
 * passes the package block by block to the verifier and the caller's sink, and succeeds only if
 * the signature and the version signed with it both fit the offer.
 */
#include "talvero/platform/shell/updater.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <string_view>

#include "talvero/common/json.h"
#include "talvero/common/version.h"
#include "talvero/platform/base64.h"
#include "talvero/platform/http.h"

namespace talvero::platform::shell {

namespace {

constexpr std::size_t kManifestSizeCap = 1 << 20;
constexpr std::string_view kTarget = "linux";
constexpr std::string_view kArch = "x86_64";

Err<UpdaterError> fail(std::string message) { return err(UpdaterError{std::move(message)}); }

// Continues after the inserted text, so a replacement that contains the placeholder is not
// expanded again. The searched text must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Collects the body in memory up to the cap. The status is written only on success, and any HTTP
// status counts as success here; the caller judges it.
Result<std::string, UpdaterError> get_text(const std::string& url,
                                           std::chrono::milliseconds timeout, int* status) {
  HttpClient client({.connect_timeout = timeout, .timeout = timeout});
  std::string body;
  bool too_large = false;
  auto response = client.get(url, {},
                             {[](const HttpResponse&) { return true; },
                              [&](std::string_view block) {
                                // Tested before appending, so the body never grows past 1048576
                                // bytes.
                                if (body.size() + block.size() > kManifestSizeCap) {
                                  too_large = true;
                                  return false;
                                }
                                body.append(block);
                                return true;
                              }});
  // Comes before the response check, so that a transfer stopped by the cap is reported by its size
  // and not as a client error.
  if (too_large) return fail("update manifest larger than 1 MiB");
  if (!response) return fail(response.error().text());
  *status = response->status;
  return body;
}

// A missing member and one of another type both give nullopt.
std::optional<std::string> string_member(const Json& object, const char* name) {
  if (!object.contains(name) || !object[name].is_string()) return std::nullopt;
  return object[name].get<std::string>();
}

// At most 40 characters of an outside text for a log line, control characters replaced.
std::string printable(std::string_view text) {
  std::string shown(text.substr(0, 40));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return shown;
}

struct PluginState {
  // Starts as an error, so settings that were never filled in give a message instead of empty
  // values.
  Result<UpdaterSettings, UpdaterError> settings = fail("updater add-on not initialised");
};

class UpdaterAddon : public Plugin {
 public:
  std::string name() const override { return "updater"; }
  ShellStatus initialize(App& app) override {
    auto state = std::make_shared<PluginState>();
    // Bad settings do not fail the build of the application. The error is stored and comes back
    // when an updater is asked for.
    state->settings = updater_settings(app.config());
    app.manage<PluginState>(state);
    return Unit{};
  }
};

}  // namespace

Result<Updater, UpdaterError> build_updater(const UpdaterSettings& settings,
                                            std::chrono::milliseconds timeout) {
  std::string endpoint;
  // A variable that is set but empty counts as not set. Otherwise it takes precedence over the
  // configured endpoints, of which only the first is used.
  if (const char* over = ::getenv("TALVERO_UPDATE_ENDPOINT"); over != nullptr && *over != '\0') {
    endpoint = over;
  } else if (!settings.endpoints.empty()) {
    endpoint = settings.endpoints.front();
  } else {
    return fail("no update endpoint configured");
  }
  // The placeholders are filled in before the address is checked, so the check sees the address
  // that will be requested.
  replace_all(endpoint, "{{target}}", kTarget);
  replace_all(endpoint, "{{arch}}", kArch);
  replace_all(endpoint, "{{current_version}}", settings.current_version);
  if (!is_permitted_endpoint(endpoint)) {
    return fail(
        fmt::format("update endpoint {} is neither https nor http to a loopback host", endpoint));
  }
  auto key = decode_minisign_public_key(settings.pubkey);
  if (!key) return fail(key.error().text());
  Updater updater;
  updater.endpoint_ = std::move(endpoint);
  updater.current_version_ = settings.current_version;
  updater.key_ = *key;
  updater.timeout_ = timeout;
  return updater;
}

// Tells two failures apart: no add-on registered, and an add-on whose settings could not be read.
Result<Updater, UpdaterError> build_updater(const App& app, std::chrono::milliseconds timeout) {
  auto state = app.state<PluginState>();
  if (!state) return fail("updater add-on not registered");
  if (!state->settings) return err(state->settings.error());
  return build_updater(*state->settings, timeout);
}

std::unique_ptr<Plugin> updater_addon() { return std::make_unique<UpdaterAddon>(); }

Result<std::optional<UpdateOffer>, UpdaterError> Updater::check() {
  int status = 0;
  auto body = get_text(endpoint_, timeout_, &status);
  if (!body) return err(std::move(body).error());
  // 204 means there is no update, which is an empty offer and not an error.
  if (status == 204) return std::optional<UpdateOffer>();
  if (status != 200) return fail(fmt::format("update manifest answered {}", status));
  auto parsed = parse_json_strict(*body);
  if (!parsed || !parsed->is_object()) return fail("update manifest is no JSON object");
  Json manifest = *parsed;
  // A manifest may list one entry per platform or be a single entry itself. Both forms end up as
  // one object with version, url and signature.
  if (manifest.contains("platforms")) {
    const Json& platforms = manifest["platforms"];
    const std::string name = fmt::format("{}-{}", kTarget, kArch);
    if (!platforms.is_object() || !platforms.contains(name) || !platforms[name].is_object()) {
      return fail(fmt::format("update manifest offers nothing for {}", name));
    }
    // A copy, because it is assigned over the manifest that contains it.
    Json entry = platforms[name];
    // The version may stand once at the top. With "version": "1.3.0" there and only url and
    // signature under linux-x86_64, the entry takes on 1.3.0; a version of its own wins.
    if (!entry.contains("version") && manifest.contains("version")) {
      entry["version"] = manifest["version"];
    }
    manifest = entry;
  }
  auto version = string_member(manifest, "version");
  auto url = string_member(manifest, "url");
  auto signature = string_member(manifest, "signature");
  if (!version || !url || !signature) {
    return fail("update manifest lacks version, url or signature");
  }
  // The version names a file: only the dotted-number form (no "../", no pre-release suffix).
  if (!is_dotted_number(*version)) {
    return fail(
        fmt::format("update manifest version \"{}\" is no dotted number", printable(*version)));
  }
  // A version that is not newer ends the check before the package address is looked at, so a bad
  // address there is no error.
  if (!is_newer_version(*version, current_version_)) return std::optional<UpdateOffer>();
  if (!is_permitted_endpoint(*url)) {
    return fail(
        fmt::format("package address {} is neither https nor http to a loopback host", *url));
  }
  return std::optional<UpdateOffer>(UpdateOffer{*version, *url, *signature, timeout_});
}

// Ties the signature to the offered version. Without this, an older package with a valid signature
// would pass under a newer number. The texts must be equal: "1.2" does not match "1.2.0".
Status<UpdaterError> check_signed_version(std::string_view trusted_comment,
                                          std::string_view version) {
  auto signed_version = trusted_comment_field(trusted_comment, "version");
  if (!signed_version) return fail("signature: the trusted comment names no version");
  if (*signed_version != version) {
    return fail(fmt::format("signature: signed for version {}, not for {}",
                            printable(*signed_version), version));
  }
  return Unit{};
}

// The sink receives blocks before the signature is decided, so the caller must not use what it has
// stored until this returns a package. On failure, what the sink took is the caller's to discard.
Result<VerifiedPackage, UpdaterError> Updater::download(const UpdateOffer& offer,
                                                        const PackageSink& sink,
                                                        std::uint64_t size_cap) {
  auto signature = base64_decode(offer.signature);
  if (!signature) return fail("update signature is not base64");
  // Form, algorithm and key id are checked before anything is fetched; the package is hashed as
  // it arrives.
  auto verifier = MinisignVerifier::start(key_, *signature);
  if (!verifier) return fail(verifier.error().text());
  HttpClient client({.connect_timeout = offer.timeout, .timeout = offer.timeout});
  VerifiedPackage package;
  bool too_large = false;
  std::optional<std::string> sink_error;
  auto response = client.get(offer.url, {},
                             {[&](const HttpResponse& head) {
                                if (auto length = head.header("Content-Length")) {
                                  // Refuses an oversized package before its body is read. A length
                                  // that is no number gives 0 and passes, so the count of received
                                  // bytes below is still needed.
                                  std::uint64_t size = std::strtoull(length->c_str(), nullptr, 10);
                                  if (size > size_cap) {
                                    too_large = true;
                                    return false;
                                  }
                                }
                                return true;
                              },
                              [&](std::string_view block) {
                                // With a cap of 100 and 90 bytes taken, a block of 20 makes 110
                                // and is refused whole; the sink has then seen 90 bytes.
                                if (package.size + block.size() > size_cap) {
                                  too_large = true;
                                  return false;
                                }
                                verifier->update(block);
                                if (auto taken = sink(block); !taken) {
                                  sink_error = std::move(taken).error();
                                  return false;
                                }
                                package.size += block.size();
                                return true;
                              }});
  // The causes noted in the callbacks come before the client's own error, since stopping the
  // transfer there may also show up as a failed response.
  if (too_large) return fail(fmt::format("package larger than {} bytes", size_cap));
  if (sink_error) return fail(std::move(*sink_error));
  if (!response) return fail(response.error().text());
  // The trusted comment is read only from a verifier that finished without error, so the version
  // compared next comes from a verified signature.
  auto trusted_comment = verifier->finish();
  if (!trusted_comment) return fail(trusted_comment.error().text());
  if (auto bound = check_signed_version(*trusted_comment, offer.version); !bound) {
    return err(std::move(bound).error());
  }
  package.signature_file = std::move(signature).value();
  // The result carries the byte count and the decoded signature; the package bytes themselves went
  // to the sink.
  return package;
}

}  // namespace talvero::platform::shell
