/*
 * Tests the minisign code with keys and signatures made in memory and against the minisign
 * command-line tool. Tables of cases pair an input with the exact error text, so a refusal for the
 * wrong reason fails too. The block-wise verifier is held against verify_minisign, which serves as
 * its reference. The tests with the tool run in both directions: its signatures are checked here,
 * and ours are checked by it.
 */
#include "talvero/platform/minisign.h"

#include <gtest/gtest.h>

#include <string>

#include "talvero/common/testing.h"
#include "talvero/platform/base64.h"
#include "talvero/platform/process.h"
#include "testing/minisign_signer.h"

namespace talvero::platform {
namespace {

using testing::MinisignTestKey;
using testing::MinisigParts;

// Goes through the base64 form, so tests using this helper also run both decoding layers.
MinisignPublicKey key_of(const MinisignTestKey& signer) {
  return decode_minisign_public_key(signer.public_key_base64()).value();
}

TEST(Minisign, VerifiesBothAlgorithmsAndRefusesEveryForgery) {
  // Two separate random keys: the stranger's signatures are well formed but belong to another key
  // and id.
  const MinisignTestKey signer;
  const MinisignTestKey stranger;
  // The script head is 22 bytes long, so the byte changed at offset 50 below is one of the x's.
  const std::string package = "#!/bin/sh\necho update\n" + std::string(100000, 'x');
  const std::string prehashed = signer.sign(package, "ED");

  // Parses the good signature afresh for each change, so changes do not add up. Nothing is signed
  // again: the altered field sits among the old signatures.
  auto with = [&](auto change) {
    MinisigParts parts = MinisigParts::parse(prehashed);
    change(parts);
    return parts.file();
  };
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string error;  // empty: verifies
  };
  // For "three lines" the search for a line end starts before the final one, so the cut takes off
  // the whole global signature line. Without the untrusted comment line three lines remain; the
  // added "x" brings them back to four, so that the missing prefix is what gets refused.
  const Case cases[] = {
      {"prehashed", package, prehashed, ""},
      {"legacy", package, signer.sign(package, "Ed"), ""},
      {"empty file", "", signer.sign("", "ED"), ""},
      {"crlf line ends", package,
       [&] {
         std::string text = prehashed;
         // Each insert moves the line end one place on; stepping by two passes both characters,
         // where a smaller step would find the same line end for ever.
         for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
           text.insert(at, "\r");
         }
         return text;
       }(),
       ""},
      {"one byte changed", package.substr(0, 50) + "y" + package.substr(51), prehashed,
       "signature: does not match the file"},
      {"truncated", package.substr(0, package.size() - 1), prehashed,
       "signature: does not match the file"},
      {"legacy signature relabelled as prehashed", package, with([&](MinisigParts& p) {
         // The algorithm still says "ED", so the verifier hashes the package while this signature
         // covers the package itself.
         p.signature = MinisigParts::parse(signer.sign(package, "Ed")).signature;
       }),
       "signature: does not match the file"},
      {"unknown algorithm", package, with([](MinisigParts& p) { p.algorithm = "Xx"; }),
       "signature: unsupported algorithm"},
      {"another key", package, stranger.sign(package),
       "signature: made with key " + minisign_key_id_text(stranger.key_id()) + ", expected key " +
           minisign_key_id_text(signer.key_id())},
      {"another key under our key id", package,
       [&] {
         MinisigParts p = MinisigParts::parse(stranger.sign(package));
         // With our id in place the file passes the comparison of ids and has to fail on the
         // signature itself.
         p.key_id.assign(signer.key_id().begin(), signer.key_id().end());
         return p.file();
       }(),
       "signature: does not match the file"},
      {"trusted comment changed", package,
       with([](MinisigParts& p) { p.trusted_comment = "timestamp:1700000000\tfile:other"; }),
       "signature: the trusted comment was changed"},
      {"global signature of another key", package, with([&](MinisigParts& p) {
         // Signs the right bytes with the wrong key. The first signature still holds, so the error
         // comes from the second check.
         p.global_signature = stranger.raw_signature(p.signature + p.trusted_comment);
       }),
       "signature: the trusted comment was changed"},
      {"three lines", package, prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)),
       "signature: not a minisign signature file"},
      {"no untrusted comment line", package, prehashed.substr(prehashed.find('\n') + 1) + "x\n",
       "signature: not a minisign signature file"},
      {"signature line not base64", package,
       "untrusted comment: x\n!!!!\ntrusted comment: t\n" + base64_encode(std::string(64, 'g')) +
           "\n",
       "signature: malformed signature lines"},
      {"empty", package, "", "signature: not a minisign signature file"},
  };
  const MinisignPublicKey key = key_of(signer);
  for (const Case& c : cases) {
    auto verified = verify_minisign(key, c.message, c.signature);
    EXPECT_EQ(verified ? std::string() : verified.error().text(), c.error) << c.name;
  }
}

// Blocks of any size give what the whole message gives, for both algorithms; the form and the
// key id are checked before any block.
TEST(Minisign, TheVerifierOfBlocksAgreesWithTheWholeMessage) {
  const MinisignTestKey signer;
  const MinisignTestKey stranger;
  const MinisignPublicKey key = key_of(signer);
  // 300010 bytes: a block of 2^20 takes them in one update, while 4096 and 7 both end on a shorter
  // last block.
  const std::string package = "#!/bin/sh\n" + std::string(300000, 'b');
  for (const char* algorithm : {"ED", "Ed"}) {
    const std::string minisig = signer.sign(package, algorithm, "version:0.1.94");
    for (std::size_t block : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{7}}) {
      // The second message lacks its first byte, so the two ways must also agree on the error.
      for (const std::string& message : {package, package.substr(1)}) {
        auto verifier = MinisignVerifier::start(key, minisig);
        ASSERT_TRUE(verifier) << verifier.error().text();
        for (std::size_t at = 0; at < message.size(); at += block) {
          verifier->update(std::string_view(message).substr(at, block));
        }
        auto whole = verify_minisign(key, message, minisig);
        auto blocks = verifier->finish();
        // Either outcome becomes a string, the trusted comment on success and the error text on
        // failure, so one comparison covers both.
        EXPECT_EQ(blocks ? *blocks : blocks.error().text(), whole ? *whole : whole.error().text())
            << algorithm << " " << block;
        if (message == package) {
          EXPECT_EQ(blocks.value_or(""), "version:0.1.94");
        }
      }
    }
  }
  // start alone must refuse a foreign key, with no block given.
  auto foreign = MinisignVerifier::start(key, stranger.sign(package));
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().text().find("made with key"), std::string::npos);
  EXPECT_FALSE(MinisignVerifier::start(key, "untrusted comment: x\n"));
}

TEST(Minisign, TrustedCommentFields) {
  const std::string_view comment = "timestamp:1700000000\tfile:Talvero-0.1.94.sh\tversion:0.1.94";
  EXPECT_EQ(trusted_comment_field(comment, "version"), "0.1.94");
  EXPECT_EQ(trusted_comment_field(comment, "timestamp"), "1700000000");
  EXPECT_EQ(trusted_comment_field(comment, "file"), "Talvero-0.1.94.sh");
  // The start of a name is not the name: after "vers" comes an 'i', not the colon.
  EXPECT_EQ(trusted_comment_field(comment, "vers"), std::nullopt);
  EXPECT_EQ(trusted_comment_field("version:1\tversion:2", "version"), std::nullopt);
  // There is no tab, so the whole text is one field, and that field does not start with the name.
  EXPECT_EQ(trusted_comment_field("Talvero version:0.1.94", "version"), std::nullopt);
  // An empty value is found, unlike a missing field.
  EXPECT_EQ(trusted_comment_field("version:", "version"), "");
}

// As the tool prints it: the little-endian number in hex, without leading zeros (one random key
// in sixteen has a zero top digit).
TEST(Minisign, KeyIdText) {
  using Id = std::array<std::uint8_t, 8>;
  EXPECT_EQ(minisign_key_id_text(Id{0xC6, 0x87, 0x2E, 0xA7, 0x06, 0xCB, 0x91, 0x3B}),
            "3B91CB06A72E87C6");
  // The last byte, 0A, leads the number and loses its zero, which leaves 15 digits.
  EXPECT_EQ(minisign_key_id_text(Id{0x79, 0x95, 0x86, 0x6D, 0xDA, 0xE3, 0xB5, 0x0A}),
            "AB5E3DA6D869579");
  EXPECT_EQ(minisign_key_id_text(Id{0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
}

TEST(Minisign, PublicKeyFileForms) {
  const MinisignTestKey signer;
  const std::string base64 = signer.public_key_base64();
  // The file has 113 bytes: 19 for the prefix, 20 for the tool's words, 16 for the id, 56 for the
  // key line and two line ends. Base64 turns 113 bytes into 38 groups of four, which is 152.
  ASSERT_EQ(base64.size(), 152u);
  auto key = decode_minisign_public_key(base64);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id, signer.key_id());

  const std::string file = signer.public_key_file();
  // 42 raw bytes make 56 base64 characters without padding.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  // Cutting the key line to 52 characters keeps it valid base64 but leaves 39 bytes, so the length
  // check is what refuses it. "Xy" replaces two bytes with two, so that key passes the length
  // check and reaches the one for the algorithm.
  const Case cases[] = {
      {"no final line end", file.substr(0, file.size() - 1), ""},
      {"key line alone", key_line + "\n", "public key: not a minisign public-key file"},
      {"three lines", file + "extra\n", "public key: not a minisign public-key file"},
      {"short key", "untrusted comment: x\n" + key_line.substr(0, 52) + "\n",
       "public key: the key line is no minisign key"},
      {"other algorithm",
       "untrusted comment: x\n" + base64_encode("Xy" + base64_decode(key_line)->substr(2)) + "\n",
       "public key: unsupported algorithm"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_minisign_public_key(c.file);
    EXPECT_EQ(parsed ? std::string() : parsed.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(decode_minisign_public_key("not base64!").error().text(), "public key: not base64");
}

// Debian's minisign makes the keys and signatures; ours must agree with it both ways.
class MinisignTool : public ::testing::Test {
 protected:
  // Makes a new key pair for each test; -W leaves the secret key without a password, so nothing
  // has to be typed. If this fails, the test body does not run.
  void SetUp() override { ASSERT_TRUE(run({"-G", "-W", "-p", pub(), "-s", sec()})) << output_; }
  std::string pub() const { return (dir_ / "k.pub").string(); }
  std::string sec() const { return (dir_ / "k.key").string(); }

  // True when the tool started and exited with success. output_ then holds what it printed, or the
  // error if it could not be run, for the failure messages.
  bool run(std::vector<std::string> args) {
    Command command{"minisign", std::move(args)};
    command.std_in = Stdio::kNull;
    command.std_out = Stdio::kPipe;
    command.std_err = Stdio::kPipe;
    auto child = system_process_spawner().spawn(command);
    if (!child) {
      output_ = child.error().text();
      return false;
    }
    auto out = wait_with_output(**child);
    output_ = out ? out->std_out + out->std_err : out.error().text();
    return out && out->status.success();
  }

  testutil::TempDir dir_;
  std::string output_;
};

TEST_F(MinisignTool, VerifiesTheToolsSignatures) {
  const std::string pub_file = testutil::read_file(pub());
  auto key = parse_minisign_public_key(pub_file);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(base64_encode(pub_file).size(), 152u);
  // The tool writes the id into the file's comment, which gives an outside check of
  // minisign_key_id_text.
  EXPECT_NE(pub_file.find(minisign_key_id_text(key->key_id)), std::string::npos) << pub_file;

  const std::string file = (dir_ / "Talvero-0.1.94.exe").string();
  const std::string package = std::string(70000, 'p') + "payload";
  testutil::write_file(file, package);
  for (bool legacy : {false, true}) {
    // The trusted comment as the build's package_update writes it.
    std::vector<std::string> args = {
        "-S",
        "-s",
        sec(),
        "-m",
        file,
        "-t",
        "timestamp:1700000000\tfile:Talvero-0.1.94.sh\tversion:0.1.94"};
    // Without -l the tool signs the hash; -l asks for the legacy form. It goes in after -S, and
    // the algorithm read back below shows that it took effect.
    if (legacy) args.insert(args.begin() + 1, "-l");
    ASSERT_TRUE(run(args)) << output_;
    const std::string minisig = testutil::read_file(file + ".minisig");
    EXPECT_EQ(MinisigParts::parse(minisig).algorithm, legacy ? "Ed" : "ED");
    auto verified = verify_minisign(*key, package, minisig);
    ASSERT_TRUE(verified) << legacy;
    EXPECT_EQ(trusted_comment_field(*verified, "version"), "0.1.94");
    EXPECT_FALSE(verify_minisign(*key, package + "x", minisig)) << legacy;
    MinisigParts changed = MinisigParts::parse(minisig);
    // One added space leaves the signature over the package intact, so the refusal rests on the
    // global signature.
    changed.trusted_comment += " ";
    EXPECT_FALSE(verify_minisign(*key, package, changed.file())) << legacy;
  }
}

TEST_F(MinisignTool, AcceptsOurSignatures) {
  const MinisignTestKey signer;
  testutil::write_file(dir_ / "ours.pub", signer.public_key_file());
  const std::string file = (dir_ / "package").string();
  testutil::write_file(file, "signed by the test signer");
  for (const char* algorithm : {"ED", "Ed"}) {
    // The tool looks for the signature beside the file, under its name with .minisig added. The
    // text signed here must equal the file's contents byte for byte.
    testutil::write_file(file + ".minisig", signer.sign("signed by the test signer", algorithm));
    EXPECT_TRUE(run({"-V", "-p", (dir_ / "ours.pub").string(), "-m", file})) << output_;
  }
  // The "Ed" signature of the last round is still in place, so the added "!" is the one
  // difference.
  testutil::write_file(file, "signed by the test signer!");
  EXPECT_FALSE(run({"-V", "-p", (dir_ / "ours.pub").string(), "-m", file}));
}

}  // namespace
}  // namespace talvero::platform
