// The torch pair from a loopback wheel index: the page read, the wheel chosen by its tags, the
// digest check, the reuse of a verified copy and the progress bounds.
#include "talvero/bootwell/download/torch_wheels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_test_support.h"
#include "talvero/bootwell/files/files.h"

namespace talvero::bootwell::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Names as they stand on disk, with a plain "+"; the served pages link to them with "%2B" in its
// place.
constexpr char kTorch[] = "torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl";
constexpr char kAudio[] = "torchaudio-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl";

// Replaces the first "+" only. The name must hold one: without it `find` returns npos and
// `replace` throws std::out_of_range.
std::string encoded(std::string name) { return name.replace(name.find('+'), 1, "%2B"); }

// The accepted names show what is optional: the local version "+cu128", a build number ("-1-") and
// dotted tag sets, where "cp310.cp311" fits through its second half. The version must match whole,
// so 2.11.01 does not pass for 2.11.0, and "torchaudio" does not pass for "torch". A name that
// still holds "%2b" is refused, so a link has to be decoded before its name is tested.
TEST(WheelFits, TheFileNameTagsDecide) {
  struct Case {
    const char* file;
    bool fits;
  } cases[] = {
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl", true},
      {"torch-2.11.0-cp311-cp311-linux_x86_64.whl", true},
      {"torch-2.11.0-1-cp311-cp311-manylinux2014_x86_64.whl", true},
      {"torch-2.11.0-cp310.cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", true},
      {"torch-2.11.0+cu128-cp312-cp312-manylinux_2_28_x86_64.whl", false},
      {"torch-2.11.0+cu128-cp311-cp311-win_amd64.whl", false},
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_99_x86_64.whl", false},
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_aarch64.whl", false},
      {"torch-2.11.0%2bcu128-cp311-cp311-manylinux_2_28_x86_64.whl", false},
      {"torch-2.11.01-cp311-cp311-manylinux_2_28_x86_64.whl", false},
      {"torch-2.10.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl", false},
      {"torchaudio-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.whl", false},
      {"torch-2.11.0+cu128-cp311-cp311-manylinux_2_28_x86_64.zip", false},
      {"torch-2.11.0-cp311-manylinux_2_28_x86_64.whl", false},
      {"torch-2.11.0+a\nb-cp311-cp311-manylinux_2_28_x86_64.whl", false},
      {"torch-2.11.0+a b-cp311-cp311-manylinux_2_28_x86_64.whl", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wheel_fits(c.file, "torch", "2.11.0"), c.fits) << c.file;
}

TEST(FindWheel, TheFirstFittingLinkWinsWithItsDigest) {
  std::string page =
      "<html><body>\n"
      "<a href=\"/whl/cu128/torch-2.11.0%2Bcu128-cp312-cp312-manylinux_2_28_x86_64.whl#sha256=1\">"
      "</a>\n"
      "<a href=\"/whl/cu128/torch-2.11.0%2Bcu128-cp311-cp311-win_amd64.whl#sha256=2\"></a>\n"
      "<a href=\"/whl/cu128/torch-2.11.0%2bcu128-cp311-cp311-manylinux_2_28_x86_64.whl#sha256=3\">"
      "</a>\n"
      "<a href=\"/whl/cu128/torch-2.10.0%2Bcu128-cp311-cp311-manylinux_2_28_x86_64.whl#sha256=4\">"
      "</a>\n"
      "<a href=broken>\n"
      "<a href=\"/whl/cu128/torch-2.11.0%2Bcu128-cp311-cp311-manylinux_2_28_x86_64.whl#sha256=AB\">"
      "</a>\n"
      "<a href=\"/whl/cu128/torch-2.11.0-cp311-cp311-linux_x86_64.whl#sha256=6\"></a>\n";
  // Links are tried in page order. The third differs from the winner in its lower-case "%2b",
  // which is not decoded, so its name does not fit; the unquoted href is passed over without
  // ending the search. The last link would fit too, but comes after the winner. The digest is
  // handed on as written, here "AB" in upper case.
  auto w = find_wheel(page, "http://h/whl/cu128", "torch", "2.11.0");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->file_name, kTorch);
  EXPECT_EQ(w->url, "http://h/whl/cu128/" + encoded(kTorch));
  EXPECT_EQ(w->sha256, "AB");

  // A relative link is put below the index with one slash between them, and a fragment of another
  // kind (md5) counts as no digest instead of being taken for a SHA-256.
  auto bare = find_wheel("<a href=\"torch-2.11.0-cp311-cp311-linux_x86_64.whl#md5=1\">", "i",
                         "torch", "2.11.0");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->url, "i/torch-2.11.0-cp311-cp311-linux_x86_64.whl");
  EXPECT_EQ(bare->sha256, std::nullopt);
  EXPECT_FALSE(find_wheel(page, "i", "torchaudio", "2.11.0").has_value());
}

// Publishes an index page and a wheel for both packages before each test. A test that needs
// another page or digest calls `serve` again for the same name, then drives the download through
// `run` and reads the outcome from the server's counters, the sink and the log.
class TorchWheelsTest : public DownloadTest {
 protected:
  TorchWheelsTest() {
    // torch big enough for the parallel road, torchaudio small enough for one stream.
    serve("torch", kTorch, pattern(20 * kPart + 17, 31));
    serve("torchaudio", kAudio, pattern(50000, 32));
  }

  // A page with decoys before the wanted link, and the wheel itself.
  void serve(const std::string& name, const std::string& file, std::string bytes,
             std::optional<std::string> digest = {}) {
    // `sha256_file` reads from a path, so the bytes pass through a scratch file that the next call
    // overwrites. The argument of `value_or` is evaluated even when a digest is given, so the file
    // is needed either way.
    testutil::write_file(dir_ / "digest-scratch", bytes);
    // An absent digest means the real one; a given one is put on the page unchecked, and an empty
    // one leaves the fragment off the link.
    std::string sha = digest.value_or(sha256_file(dir_ / "digest-scratch").value());
    std::string wanted = "/whl/cu128/" + encoded(file);
    // The decoy is built for cp312 and stands first, so taking the first link without looking at
    // its tags would ask for a file that `serve` never publishes.
    std::string page = "<a href=\"/whl/cu128/" + name +
                       "-2.11.0%2Bcu128-cp312-cp312-manylinux_2_28_x86_64.whl#sha256=00\">x</a>\n"
                       "<a href=\"" +
                       wanted + (sha.empty() ? "" : "#sha256=" + sha) + "\">" + file + "</a>\n";
    server_.serve_blob("/whl/cu128/" + name + "/", page);
    // Stored under the plain "+" although the page links to "%2B"; the tests ask for counts and
    // ranges by the plain name too. `bytes` is moved from here, so this has to stay its last use.
    server_.serve_blob("/whl/cu128/" + file, std::move(bytes));
  }

  Result<std::vector<fs::path>, std::string> run(std::string index = "") {
    if (index.empty()) index = server_.url("/whl/cu128");
    // The percentages 2 and 62 bound both wheels together; the tests see torch take 2 to 58 and
    // torchaudio 58 to 61.
    return download_torch_wheels({index, dir_ / "downloads", log()}, 2, 62, sink_, small_parts());
  }

  std::string setup_log() const { return log_text(log()); }

  RecordingSink sink_;
};

TEST_F(TorchWheelsTest, BothWheelsAreFetchedCheckedAndReportedWithinTheirBounds) {
  // The extra slashes at the index's end must vanish: the page count and the log texts below
  // expect exactly one slash before the package name.
  auto r = run(server_.url("/whl/cu128//"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(*r, ElementsAre(dir_ / "downloads" / kTorch, dir_ / "downloads" / kAudio));
  EXPECT_EQ(fs::file_size(dir_ / "downloads" / kTorch), 20 * kPart + 17);
  EXPECT_EQ(server_.count("/whl/cu128/torch/"), 1);
  // 20 whole parts and a rest of 17 bytes make 21 range requests. The 50000 bytes of torchaudio
  // stay below the parallel road and are fetched without a range.
  EXPECT_EQ(server_.ranges("/whl/cu128/" + std::string(kTorch)).size(), 21u);
  EXPECT_THAT(server_.ranges("/whl/cu128/" + std::string(kAudio)), IsEmpty());

  std::vector<int> torch_percents, audio_percents;
  for (const auto& u : sink_.updates) {
    EXPECT_EQ(u.stage, "packages");
    EXPECT_EQ(u.message, "Talvero richtet sich ein.");
    EXPECT_EQ(u.detail, "Talvero lädt die Erkennungs-Basis auf deinen PC.");
    EXPECT_EQ(u.download_count, 3);
    (u.download_index == 1 ? torch_percents : audio_percents).push_back(u.percent);
  }
  ASSERT_FALSE(torch_percents.empty());
  ASSERT_FALSE(audio_percents.empty());
  EXPECT_EQ(torch_percents.front(), 2);
  // Torch ends on the percentage where torchaudio starts, so the bar does not jump back between
  // the two.
  EXPECT_EQ(torch_percents.back(), 58);
  EXPECT_EQ(audio_percents.front(), 58);
  EXPECT_EQ(audio_percents.back(), 61);
  EXPECT_TRUE(std::is_sorted(torch_percents.begin(), torch_percents.end()));

  std::string base = server_.url("/whl/cu128");
  std::string log = setup_log();
  EXPECT_THAT(log, HasSubstr("resolve torch 2.11.0 wheel from " + base + "/torch/\n"));
  EXPECT_THAT(log, HasSubstr("download torch wheel torch from " + base + "/" + encoded(kTorch)));
  EXPECT_THAT(log, HasSubstr("resolve torchaudio 2.11.0 wheel from " + base + "/torchaudio/\n"));
  EXPECT_THAT(log, HasSubstr("parallel download for " + base + "/" + encoded(kTorch)));
}

TEST_F(TorchWheelsTest, AVerifiedCopyIsReusedWithoutARequest) {
  ASSERT_TRUE(run().ok());
  // The parallel road asks for the wheel many times, so the count after the first run is kept and
  // compared, not a fixed number.
  int torch_gets = server_.count("/whl/cu128/" + std::string(kTorch));
  sink_.updates.clear();
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(server_.count("/whl/cu128/" + std::string(kTorch)), torch_gets);
  // The index page is read again on each run, because the digest that vouches for the kept copy
  // comes from it; only the wheel itself is spared.
  EXPECT_EQ(server_.count("/whl/cu128/torch/"), 2);
  // A reused wheel reports once, at the end of its own span and with all its bytes done, so two
  // wheels give exactly two updates.
  ASSERT_EQ(sink_.updates.size(), 2u);
  EXPECT_EQ(sink_.updates[0].detail, "Talvero nutzt die schon geladene Basis.");
  EXPECT_EQ(sink_.updates[0].percent, 58);
  EXPECT_EQ(sink_.updates[0].bytes_done, 20 * kPart + 17);
  EXPECT_EQ(sink_.updates[0].bytes_total, 20 * kPart + 17);
  EXPECT_EQ(sink_.updates[1].percent, 61);
  EXPECT_EQ(sink_.updates[1].download_index, 2);
  EXPECT_THAT(setup_log(), HasSubstr(std::string("reuse cached torch wheel ") + kAudio + "\n"));

  // A copy that no longer matches is fetched again.
  testutil::write_file(dir_ / "downloads" / kAudio, "stale");
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(fs::file_size(dir_ / "downloads" / kAudio), 50000u);
}

TEST_F(TorchWheelsTest, AWheelWithAnotherDigestIsDeletedAndNamed) {
  // The bytes stay the same and only the page's digest changes, to one of the right length that
  // they cannot match.
  serve("torchaudio", kAudio, pattern(50000, 32), std::string(64, 'e'));
  // With an old copy already in place, the check below shows that neither it nor the freshly
  // fetched file outlives the failure.
  testutil::write_file(dir_ / "downloads" / kAudio, "stale copy");
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "torch-Wheel-Hash stimmt nicht (torchaudio).");
  EXPECT_FALSE(fs::exists(dir_ / "downloads" / kAudio));
  // Torch comes first and passed its own check, so the later failure leaves it in place for reuse.
  EXPECT_TRUE(fs::exists(dir_ / "downloads" / kTorch));
}

TEST_F(TorchWheelsTest, AWheelWithoutADigestIsFetchedEveryTimeAndLogged) {
  // An empty string is not an absent digest: `value_or` keeps it, and the link goes out without a
  // fragment.
  serve("torchaudio", kAudio, pattern(50000, 32), std::string());
  ASSERT_TRUE(run().ok());
  ASSERT_TRUE(run().ok());
  // Two runs make two requests: with no digest on the page there is nothing to compare the kept
  // copy with.
  EXPECT_EQ(server_.count("/whl/cu128/" + std::string(kAudio)), 2);
  EXPECT_THAT(setup_log(), HasSubstr(std::string("torch wheel ") + kAudio +
                                     " has no sha256 on the index; only TLS vouches for it"));
}

TEST_F(TorchWheelsTest, FailuresAreWordedForTheUser) {
  std::string base = server_.url("/whl/cu128");
  // One byte more than the 10485760 the error text names.
  server_.serve_blob("/big/torch/", std::string(10485761, 'x'));
  server_.serve_blob("/none/torch/", "<a href=\"torch-2.11.0-cp311-cp311-win_amd64.whl\">");
  // The page is served and its link fits, but the file is not there, so this case gets past the
  // page and fails at the wheel.
  server_.serve_blob("/gone/torch/", "<a href=\"/gone/" + encoded(kTorch) + "\">");
  struct Case {
    std::string index;
    std::string error;
  } cases[] = {
      {"///", "Kein torch-Index konfiguriert."},
      {server_.url("/missing"),
       "Wheel-Liste nicht erreichbar: http status 404: " + server_.url("/missing/torch/")},
      {server_.url("/big"), "Wheel-Liste nicht lesbar: mehr als 10485760 Bytes"},
      {server_.url("/none"),
       "Kein passendes torch-Wheel (2.11.0, cp311, manylinux x86_64) gefunden."},
      {server_.url("/gone"), "torch-Wheel-Download fehlgeschlagen: http status 404: " +
                                 server_.url("/gone/" + encoded(kTorch))},
  };
  // Each case stops at a later step than the one before: no index left once the slashes are gone,
  // page not reachable, page too long, no fitting link, wheel not served.
  for (const Case& c : cases) {
    auto r =
        download_torch_wheels({c.index, dir_ / "downloads", log()}, 2, 62, sink_, small_parts());
    ASSERT_FALSE(r.ok()) << c.index;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(TorchDownloadProgress, SpansTheWheelsBounds) {
  RecordingSink sink;
  // The last argument counts from 0 while the reported index counts from 1, so 1 is shown as 2.
  auto progress = torch_download_progress(sink, 58, 61, 1);
  // Half of the span from 58 to 61 is 1.5, and 59.5 is cut to 59. The text given here is not
  // passed on; the user sees the fixed sentence.
  progress({true, 100, "Download startet.", 50, 50});
  // With the first field false the total is unknown and is reported as absent, not as 0.
  progress({false, 0, std::nullopt, 10, 100});
  ASSERT_EQ(sink.updates.size(), 2u);
  EXPECT_EQ(sink.updates[0].percent, 59);
  EXPECT_EQ(sink.updates[0].detail, "Talvero lädt die Erkennungs-Basis auf deinen PC.");
  EXPECT_EQ(sink.updates[0].bytes_total, 100u);
  EXPECT_EQ(sink.updates[0].download_index, 2);
  EXPECT_EQ(sink.updates[1].percent, 61);
  EXPECT_EQ(sink.updates[1].bytes_total, std::nullopt);
}

}  // namespace
}  // namespace talvero::bootwell::testing
