/*
 * Runs the updater against a loopback HTTP server, with packages signed by a key the fixture
 * holds. The server answers at one manifest path and one package path; a test sets the manifest
 * answer, builds an updater to check it and, where an offer comes back, downloads the package
 * through another updater built from the same settings. Failures are told apart by their error
 * text, so rewording a message in the updater means changing the expectations here as well.
 */
#include "talvero/platform/shell/updater.h"

#include <gtest/gtest.h>

#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/base64.h"
#include "testing/loopback_server.h"
#include "testing/minisign_signer.h"

namespace talvero::platform::shell {
namespace {

using namespace std::chrono_literals;
using talvero::testing::LoopbackReply;
using talvero::testing::LoopbackRequest;
using talvero::testing::LoopbackServer;
using talvero::testing::MinisignTestKey;
using talvero::testing::MinisigParts;

// The endpoint template from the fixture's constructor with its placeholders filled in: linux,
// x86_64 and 0.1.93. The route is reached only if the updater substitutes all three, and so the
// tests expect to run as a linux x86_64 build.
constexpr const char* kManifestPath = "/talvero/update/linux/x86_64/0.1.93";

class UpdaterTest : public ::testing::Test {
 protected:
  // Giving the variable no value keeps an override in the surrounding environment from taking the
  // place of the loopback endpoint set below.
  UpdaterTest() : endpoint_env_("TALVERO_UPDATE_ENDPOINT", std::nullopt) {
    settings_.endpoints = {server_.url("/talvero/update/{{target}}/{{arch}}/{{current_version}}")};
    settings_.pubkey = signer_.public_key_base64();
    settings_.current_version = "0.1.93";
    server_.serve_blob("/pkg/Talvero-0.1.94.sh", package_);
  }

  // A manifest offering `version` with the package's signature `minisig`.
  void offer(const std::string& version, const std::string& minisig, bool nested = false) {
    // The manifest carries the whole signature file as base64, not just the signature bytes in it.
    Json entry = {{"version", version},
                  {"url", server_.url("/pkg/Talvero-0.1.94.sh")},
                  {"signature", base64_encode(minisig)}};
    // There are two manifest shapes: the flat one has url and signature at the top level, the
    // nested one keeps them under "platforms", keyed by system and architecture.
    Json manifest =
        nested
            ? Json{{"version", version}, {"notes", "n"}, {"platforms", {{"linux-x86_64", entry}}}}
            : entry;
    manifest["pub_date"] = "2026-12-01T00:00:00Z";
    answer(LoopbackReply::with_body(200, to_compact_json(manifest)));
  }
  // The handler holds its own copy of the reply and gives it to every request, so a test may check
  // repeatedly. A later call puts a new answer in place of the earlier one.
  void answer(LoopbackReply reply) {
    server_.route(kManifestPath, [reply](const LoopbackRequest&) { return reply; });
  }
  // Builds afresh from settings_ on each call, so nothing carries over from one check or download
  // to the next except the offer passed along.
  Updater updater(std::chrono::milliseconds timeout = 5s) {
    return build_updater(settings_, timeout).value();
  }
  // The offered package streamed into `received_`.
  Result<VerifiedPackage, UpdaterError> download(const UpdateOffer& offer,
                                                 std::uint64_t cap = std::uint64_t{1} << 30) {
    // Cleared first, so that a test with several downloads compares one package and not the sum of
    // them.
    received_.clear();
    return updater().download(
        offer,
        [this](std::string_view block) {
          received_.append(block);
          return Status<std::string>(Unit{});
        },
        cap);
  }
  // The placeholder for success contains none of the expected error parts, so a check that wrongly
  // succeeds fails the search for them. A check that finds no update counts as success here too.
  std::string check_error() {
    auto checked = updater().check();
    return checked ? "<no error>" : checked.error().text();
  }

  testutil::ScopedEnv endpoint_env_;
  LoopbackServer server_;
  MinisignTestKey signer_;
  UpdaterSettings settings_;
  // 50,020 bytes in all, so that a cap or a cut at 1000 bytes falls well inside the package.
  const std::string package_ = "#!/bin/sh\n# package\n" + std::string(50000, 'z');
  std::string received_;
};

TEST_F(UpdaterTest, ANewerVersionIsOfferedAndDownloadedVerified) {
  for (bool nested : {false, true}) {
    const std::string minisig = signer_.sign_package(package_, "0.1.94");
    offer("0.1.94", minisig, nested);
    auto checked = updater().check();
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_TRUE(checked->has_value()) << nested;
    const UpdateOffer offered = **checked;
    EXPECT_EQ(offered.version, "0.1.94");
    // The offer carries the timeout of the updater that made it.
    EXPECT_EQ(offered.timeout, 5s);
    auto package = download(offered);
    ASSERT_TRUE(package) << package.error().text();
    EXPECT_EQ(received_, package_);
    EXPECT_EQ(package->size, package_.size());
    // The signature file comes back as decoded text, equal to what was signed and not to the
    // base64 in the manifest.
    EXPECT_EQ(package->signature_file, minisig);
  }
  // One manifest request for each of the two passes: the download works from the offer and does
  // not fetch the manifest again.
  EXPECT_EQ(server_.count(kManifestPath), 2);
}

TEST_F(UpdaterTest, NoUpdateForNoContentOrAVersionThatIsNotNewer) {
  answer(LoopbackReply::status_only(204));
  auto none = updater().check();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The same version, one with a lower last number (9 against 93), and one whose last number is
  // higher but whose second number is lower: in 0.0.200 the 0 against 1 decides before 200 is
  // looked at.
  for (const char* version : {"0.1.93", "0.1.9", "0.0.200"}) {
    offer(version, signer_.sign_package(package_, "0.1.94"));
    auto checked = updater().check();
    ASSERT_TRUE(checked) << version;
    EXPECT_FALSE(checked->has_value()) << version;
  }
}

TEST_F(UpdaterTest, BadManifestsAndAnswersAreErrors) {
  struct Case {
    const char* name;
    LoopbackReply reply;
    std::string error_part;
  };
  // Serves any JSON at all, where offer can only produce complete manifests.
  auto manifest = [&](Json value) { return LoopbackReply::with_body(200, to_compact_json(value)); };
  const std::string sig = base64_encode(signer_.sign_package(package_, "0.1.94"));
  const std::string url = server_.url("/pkg/Talvero-0.1.94.sh");
  // Apart from the first three, each case is a manifest for a newer version with something missing
  // or unacceptable, so the version comparison alone would not stop it. The expected part names
  // the reason, which keeps a case from passing because of some other failure.
  const Case cases[] = {
      {"not found", LoopbackReply::status_only(404), "404"},
      {"server error", LoopbackReply::status_only(500), "500"},
      {"not json", LoopbackReply::with_body(200, "<html>"), "no JSON object"},
      {"no signature", manifest({{"version", "0.1.94"}, {"url", url}}), "lacks"},
      {"path in the version", manifest({{"version", "../../x"}, {"url", url}, {"signature", sig}}),
       "no dotted number"},
      {"pre-release version",
       manifest({{"version", "0.2.0-beta"}, {"url", url}, {"signature", sig}}), "no dotted number"},
      {"other platforms only",
       manifest({{"version", "0.1.94"}, {"platforms", {{"windows-x86_64", {{"url", url}}}}}}),
       "nothing for linux-x86_64"},
      {"package over plain http elsewhere",
       manifest({{"version", "0.1.94"}, {"url", "http://example.org/p"}, {"signature", sig}}),
       "neither https nor http"},
  };
  for (const Case& c : cases) {
    answer(c.reply);
    // The message after the comparison is evaluated only on failure, so the second check runs only
    // then.
    EXPECT_NE(check_error().find(c.error_part), std::string::npos)
        << c.name << ": " << check_error();
  }
}

TEST_F(UpdaterTest, AHangingServerTimesOut) {
  answer(LoopbackReply::hang());
  // The server gives no answer, so the time limit is what ends the check; 300 ms in place of the
  // usual 5 s keeps the test short.
  auto checked = updater(300ms).check();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().text().find("timeout"), std::string::npos) << checked.error().text();
}

TEST_F(UpdaterTest, ADownloadThatDoesNotVerifyIsRefused) {
  const MinisignTestKey stranger;
  const std::string good = signer_.sign_package(package_, "0.1.94");
  // Takes a valid signature file apart, lets the caller edit it and puts it together again, so
  // that whatever the edit leaves alone still fits the package.
  auto changed = [&](auto edit) {
    MinisigParts parts = MinisigParts::parse(good);
    edit(parts);
    return parts.file();
  };
  struct Case {
    const char* name;
    std::string minisig;
    std::string error_part;
  };
  // Each case breaks one link between package, key and signature. In the last one the added
  // version equals the one offered, so comparing versions could not expose it; the refusal has to
  // come from the comment no longer matching what was signed.
  const Case cases[] = {
      {"signature of other bytes", signer_.sign_package(package_ + "x", "0.1.94"),
       "does not match the file"},
      {"another key", stranger.sign_package(package_, "0.1.94"), "made with key"},
      {"key id changed", changed([](MinisigParts& p) { p.key_id = "12345678"; }), "made with key"},
      {"trusted comment changed",
       changed([](MinisigParts& p) { p.trusted_comment = "timestamp:1\tfile:evil"; }),
       "trusted comment"},
      {"version in the trusted comment changed",
       changed([](MinisigParts& p) { p.trusted_comment += "\tversion:0.1.94"; }),
       "the trusted comment was changed"},
  };
  for (const Case& c : cases) {
    offer("0.1.94", c.minisig);
    // The check is expected to succeed even with a bad signature, since the manifest is well
    // formed; the refusal belongs to the download. The first value() unwraps the result, the
    // second the optional offer.
    auto offered = updater().check().value().value();
    auto package = download(offered);
    ASSERT_FALSE(package) << c.name;
    EXPECT_NE(package.error().text().find(c.error_part), std::string::npos)
        << c.name << ": " << package.error().text();
  }

  // A body cut short fails as a transfer or as a signature, never as a package.
  server_.route("/pkg/Talvero-0.1.94.sh", [&](const LoopbackRequest&) {
    LoopbackReply reply = LoopbackReply::with_body(200, package_);
    // Cuts the 50,020-byte body after 1000 bytes. The signature offered below is the good one, so
    // the missing bytes are the only cause of failure.
    reply.drop_after = 1000;
    return reply;
  });
  offer("0.1.94", good);
  EXPECT_FALSE(download(updater().check().value().value()));
}

// A package signed for one version is never taken under another: an older signed package offered
// under a newer number is a downgrade.
TEST_F(UpdaterTest, APackageIsTakenOnlyUnderTheVersionItWasSignedFor) {
  struct Case {
    const char* name;
    std::string minisig;
    std::string error;
  };
  const Case cases[] = {
      {"signed for an older version", signer_.sign_package(package_, "0.1.90"),
       "signature: signed for version 0.1.90, not for 0.1.94"},
      {"signed for a longer version", signer_.sign_package(package_, "0.1.94.1"),
       "signature: signed for version 0.1.94.1, not for 0.1.94"},
      {"no version signed", signer_.sign(package_),
       "signature: the trusted comment names no version"},
      {"version signed twice",
       signer_.sign(package_, "ED", "version:0.1.94\tfile:x\tversion:0.1.90"),
       "signature: the trusted comment names no version"},
      {"legacy signature for an older version", signer_.sign_package(package_, "0.1.90", "Ed"),
       "signature: signed for version 0.1.90, not for 0.1.94"},
  };
  for (const Case& c : cases) {
    offer("0.1.94", c.minisig);
    auto package = download(updater().check().value().value());
    // The whole text is compared, and "<taken>" makes a package that was wrongly accepted show up
    // as a mismatch.
    EXPECT_EQ(package ? "<taken>" : package.error().text(), c.error) << c.name;
  }
  // The legacy form, signed for the offered version, is taken.
  offer("0.1.94", signer_.sign_package(package_, "0.1.94", "Ed"));
  auto legacy = download(updater().check().value().value());
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(received_, package_);
}

TEST_F(UpdaterTest, ASinkThatFailsEndsTheDownloadWithItsError) {
  offer("0.1.94", signer_.sign_package(package_, "0.1.94"));
  int blocks = 0;
  auto package = updater().download(updater().check().value().value(), [&](std::string_view) {
    // The sink refuses the very first block, so a count of one shows that the updater stops
    // calling it after an error. Its text is expected back unchanged, without a prefix such as
    // "signature: ".
    ++blocks;
    return Status<std::string>(err(std::string("No space left on device")));
  });
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().text(), "No space left on device");
  EXPECT_EQ(blocks, 1);
}

TEST_F(UpdaterTest, APackageBeyondTheCapIsRefused) {
  offer("0.1.94", signer_.sign_package(package_, "0.1.94"));
  auto offered = updater().check().value().value();
  // The cap of 1000 bytes is below the package's 50,020. The signature is valid, so size is the
  // only ground for refusal.
  auto package = download(offered, 1000);
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().text(), "package larger than 1000 bytes");
}

TEST_F(UpdaterTest, BuildingNeedsAnEndpointAllowedHereAndAKey) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::optional<std::string> override_endpoint;
    std::string pubkey;
    std::string error;  // empty: builds
  };
  const std::string key = signer_.public_key_base64();
  // The host has to be compared as a whole: 127.0.0.1.evil starts like a loopback address but is
  // an ordinary name. An override is held to the same rule as a configured endpoint, so one that
  // points elsewhere over plain http fails even though the configured https endpoint would do.
  const Case cases[] = {
      {"https", {"https://updates.example/u"}, std::nullopt, key, ""},
      {"http on loopback", {"http://127.0.0.1:9/u"}, std::nullopt, key, ""},
      {"no endpoint", {}, std::nullopt, key, "no update endpoint configured"},
      {"plain http elsewhere",
       {"http://updates.example/u"},
       std::nullopt,
       key,
       "update endpoint http://updates.example/u is neither https nor http to a loopback host"},
      {"plain http to a host that begins like loopback",
       {"http://127.0.0.1.evil/u"},
       std::nullopt,
       key,
       "update endpoint http://127.0.0.1.evil/u is neither https nor http to a loopback host"},
      {"override to loopback", {"https://updates.example/u"}, "http://localhost:9/u", key, ""},
      {"override elsewhere",
       {"https://updates.example/u"},
       "http://evil.example/u",
       key,
       "update endpoint http://evil.example/u is neither https nor http to a loopback host"},
      {"bad key",
       {"https://updates.example/u"},
       std::nullopt,
       "bm90IGEga2V5",
       "public key: not a minisign public-key file"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the override of one case does not reach the next.
    testutil::ScopedEnv env("TALVERO_UPDATE_ENDPOINT", c.override_endpoint);
    // Filled by position: endpoints, public key, current version. Reordering the fields of the
    // struct would break this line.
    UpdaterSettings settings{c.endpoints, c.pubkey, "0.1.93"};
    auto built = build_updater(settings, 1s);
    EXPECT_EQ(built ? std::string() : built.error().text(), c.error) << c.name;
  }
}

TEST_F(UpdaterTest, TheAddOnTakesItsSettingsFromTheConfiguration) {
  ShellConfig config;
  config.version = "0.1.93";
  // The "windows" entry is one that updater_settings does not read; it shows that extra keys do no
  // harm.
  config.plugins = {{"updater",
                     {{"endpoints", Json::array({settings_.endpoints[0]})},
                      {"pubkey", settings_.pubkey},
                      {"windows", {{"installMode", "quiet"}}}}}};
  auto settings = updater_settings(config);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->endpoints, settings_.endpoints);
  EXPECT_EQ(settings->pubkey, settings_.pubkey);
  EXPECT_EQ(settings->current_version, "0.1.93");
  EXPECT_TRUE(updater_public_key(config));
  // A default configuration has no updater section, which is an error and not a set of empty
  // settings.
  EXPECT_EQ(updater_settings(ShellConfig{}).error().text(), "no updater settings");
}

}  // namespace
}  // namespace talvero::platform::shell
