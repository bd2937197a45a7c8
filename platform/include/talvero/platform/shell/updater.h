// The updater add-on: checks an update manifest, downloads the offered package and verifies its
// minisign signature against the configured key. It never installs anything itself.
//
// Settings come from the application context under "updater": "endpoints" (one URL, whose
// "{{target}}", "{{arch}}" and "{{current_version}}" become "linux", "x86_64" and the running
// version) and "pubkey" (the base64 text of the minisign public-key file). TALVERO_UPDATE_ENDPOINT,
// read at each build, replaces the endpoint; plain http is allowed only for a loopback host.
//
// The manifest: HTTP 204 means no update. 200 is a JSON object {"version", "url", "signature"
// (base64 of the .minisig text), "notes"?, "pub_date"?}, or one that holds such an object under
// "platforms" / "linux-x86_64". The version must be a dotted number; one that is not newer than
// the running version means no update.
//
// The package's signature binds its version: the trusted comment holds the field
// "version:<version>" (tab-separated fields, "timestamp:…\tfile:…\tversion:0.1.94"), and a package
// is taken only under the version it was signed for, so a signed older package cannot be offered
// as a newer one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"
#include "talvero/platform/minisign.h"
#include "talvero/platform/shell/app.h"
#include "talvero/platform/shell/builder.h"
#include "talvero/platform/shell/config.h"

namespace talvero::platform::shell {

struct UpdaterError {
  std::string message;
  std::string text() const { return message; }
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the public-key file
  std::string current_version;
};

// What `check` offers: the version, and what the add-on keeps for the download.
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the .minisig text
  std::chrono::milliseconds timeout{0};
};

// A downloaded package whose signature verified: its size and that signature's .minisig text.
struct VerifiedPackage {
  std::uint64_t size = 0;
  std::string signature_file;
};

// Takes the package's bytes as they arrive, before they are verified: a sink keeps them where
// nothing takes them for a package (a partial file) until `download` succeeds. An error ends the
// download with that error.
using PackageSink = std::function<Status<std::string>(std::string_view block)>;

class Updater {
 public:
  // No update (nullopt), an offer, or an error (network, status, manifest, time-out).
  Result<std::optional<UpdateOffer>, UpdaterError> check();
  // Streams the offered package into `sink`, at most `size_cap` bytes; succeeds when it verified
  // against the configured key and was signed for the offered version. The package is never held
  // in memory whole.
  Result<VerifiedPackage, UpdaterError> download(const UpdateOffer& offer, const PackageSink& sink,
                                                 std::uint64_t size_cap = std::uint64_t{1} << 30);

 private:
  friend Result<Updater, UpdaterError> build_updater(const UpdaterSettings&,
                                                     std::chrono::milliseconds);
  std::string endpoint_;  // placeholders filled
  std::string current_version_;
  MinisignPublicKey key_;
  std::chrono::milliseconds timeout_{0};
};

// Whether a verified signature's trusted comment names `version` as the package's version.
Status<UpdaterError> check_signed_version(std::string_view trusted_comment,
                                          std::string_view version);

// An updater with the request time-out `timeout`. Fails without an endpoint, with an endpoint
// (or TALVERO_UPDATE_ENDPOINT) that is neither https nor http on a loopback host, or with an
// undecodable key.
Result<Updater, UpdaterError> build_updater(const UpdaterSettings& settings,
                                            std::chrono::milliseconds timeout);
// The same with the settings the add-on keeps for `app`.
Result<Updater, UpdaterError> build_updater(const App& app, std::chrono::milliseconds timeout);

// The add-on, named "updater": it reads its settings from the application's configuration at
// initialisation and keeps them for `build_updater`. Settings it cannot read make every build
// fail with that reason.
std::unique_ptr<Plugin> updater_addon();

// The settings of `config` (its "updater" section and its version).
Result<UpdaterSettings, UpdaterError> updater_settings(const ShellConfig& config);
// The configured public key.
Result<MinisignPublicKey, UpdaterError> updater_public_key(const ShellConfig& config);

}  // namespace talvero::platform::shell
