// The download road against the loopback server: both roads, the fallback, resume from parts
// left by an earlier attempt, and servers that lie, drop, stall or serve another file.
#include "talvero/bootwell/download/download.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "download_test_support.h"
#include "talvero/bootwell/files/files.h"
#include "talvero/common/small_disk.h"

namespace talvero::bootwell::testing {
namespace {

using talvero::testing::BlobOptions;
using talvero::testing::BodyFraming;
using talvero::testing::LoopbackReply;
using talvero::testing::LoopbackRequest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t kSize = 8 * kPart + 1000;  // nine parts, the last one short

std::string sha256_of(const std::string& bytes, const std::filesystem::path& scratch) {
  testutil::write_file(scratch, bytes);
  return sha256_file(scratch).value();
}

// A route named after a case.
std::string route_of(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '-');
  std::replace(name.begin(), name.end(), ',', '-');
  return "/" + name;
}

// A fault for ranged requests only.
BlobOptions on_ranges(std::function<void(int, LoopbackReply&)> fault) {
  BlobOptions o;
  auto ranged = std::make_shared<std::atomic<int>>(0);
  o.fault = [fault, ranged](const LoopbackRequest& r, int, LoopbackReply& reply) {
    if (r.header("range")) fault(++*ranged, reply);
  };
  return o;
}

// What is downloaded is the user's alone, on either road.
constexpr auto kPrivate = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST_F(DownloadTest, EightWorkersFetchThePartsAtOnceAndJoinThem) {
  std::string bytes = pattern(kSize);
  // Each ranged answer waits until eight are in flight: fewer workers never get there.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool all_eight = false;
  BlobOptions o;
  o.fault = [&](const LoopbackRequest& r, int, LoopbackReply&) {
    if (!r.header("range")) return;
    std::unique_lock lock(mu);
    if (++in_flight == 8) all_eight = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return all_eight; });
  };
  server_.serve_blob("/f", bytes, o);
  DownloadOptions options = small_parts();
  options.expected_sha256 = sha256_of(bytes, dir_ / "copy");
  ASSERT_TRUE(fetch("/f", options).ok());

  EXPECT_TRUE(all_eight);
  EXPECT_EQ(testutil::read_file(target()), bytes);
  EXPECT_EQ(std::filesystem::status(target()).permissions(), kPrivate);
  EXPECT_THAT(leftovers(), ElementsAre("file.bin"));
  EXPECT_EQ(plain_gets("/f"), 1);
  auto ranges = server_.ranges("/f");
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges.size(), 9u);
  EXPECT_THAT(ranges, Contains("bytes=524288-525287"));
  // One connection per worker, kept across its parts.
  EXPECT_LE(server_.connections(), 9);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front().percent, 0);
  EXPECT_EQ(reports_.back().percent, 100);
  EXPECT_EQ(reports_.back().done, kSize);
  for (std::size_t i = 1; i + 1 < reports_.size(); ++i) {
    EXPECT_LE(reports_[i].percent, 99);
    EXPECT_GE(reports_[i].done, reports_[i - 1].done);
  }
  EXPECT_THAT(log_entries_(), ElementsAre("parallel download for " + server_.url("/f") +
                                          "; total=525288; chunk=65536; workers=8"));
}

TEST_F(DownloadTest, TheRealPartSizeSplitsAt64MiB) {
  // Sparse files: the bytes are zeros, the sizes are the real ones.
  struct Case {
    uint64_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {67108864, {"bytes=0-33554431", "bytes=33554432-67108863"}},
      {67108863, {}},
  };
  for (const Case& c : cases) {
    std::filesystem::path source = dir_ / ("src-" + std::to_string(c.size));
    testutil::write_file(source, "");
    std::filesystem::resize_file(source, c.size);
    BlobOptions o;
    o.accept_ranges_value = "Bytes";
    server_.serve_file("/" + std::to_string(c.size), source, o);
    DownloadOptions options;
    options.http.proxy = platform::ProxyPolicy::kNone;
    ASSERT_TRUE(fetch("/" + std::to_string(c.size), options).ok()) << c.size;
    auto ranges = server_.ranges("/" + std::to_string(c.size));
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, c.ranges) << c.size;
    EXPECT_EQ(std::filesystem::file_size(target()), c.size);
    EXPECT_THAT(leftovers(), ElementsAre("file.bin"));
  }
}

TEST_F(DownloadTest, WithoutRangesOrBelowTheThresholdOneStreamCarriesTheFile) {
  struct Case {
    const char* name;
    uint64_t size;
    BlobOptions blob;
  } cases[] = {
      {"none", kSize, {.accept_ranges_value = "none"}},
      {"no header", kSize, {.accept_ranges = false}},
      {"bytes, too small", 2 * kPart - 1, {}},
  };
  for (Case& c : cases) {
    std::string bytes = pattern(c.size, 7);
    server_.serve_blob(route_of(c.name), bytes, c.blob);
    ASSERT_TRUE(fetch(route_of(c.name), small_parts()).ok()) << c.name;
    EXPECT_EQ(testutil::read_file(target()), bytes) << c.name;
    EXPECT_EQ(std::filesystem::status(target()).permissions(), kPrivate) << c.name;
    EXPECT_THAT(server_.ranges(route_of(c.name)), IsEmpty()) << c.name;
    EXPECT_EQ(server_.count(route_of(c.name)), 1) << c.name;
    ASSERT_GE(reports_.size(), 3u);
    EXPECT_EQ(reports_.front().detail,
              "Download startet. Danach wird die Datei geprüft und vorbereitet.");
    EXPECT_EQ(reports_.back().percent, 100);
    EXPECT_EQ(reports_.back().done, c.size);
  }
  EXPECT_THAT(leftovers(), ElementsAre("file.bin"));
}

TEST_F(DownloadTest, WithoutALengthTheStreamReportsOnceAtTheEnd) {
  for (BodyFraming framing : {BodyFraming::kClose, BodyFraming::kChunked}) {
    std::string bytes = pattern(300000, 3);
    BlobOptions o;
    o.fault = [framing](const LoopbackRequest&, int, LoopbackReply& r) { r.framing = framing; };
    server_.serve_blob("/f", bytes, o);
    ASSERT_TRUE(fetch("/f", small_parts()).ok());
    EXPECT_EQ(testutil::read_file(target()), bytes);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_FALSE(reports_[0].total_known);
    EXPECT_EQ(reports_[0].done, bytes.size());
    EXPECT_EQ(reports_[0].percent, 100);
  }
}

TEST_F(DownloadTest, APartFailureFallsBackToAFreshSingleStream) {
  std::string bytes = pattern(kSize, 5);
  struct Case {
    const char* name;
    BlobOptions blob;
    const char* logged;  // in the fallback's log line
    bool stalls = false;
  } cases[] = {
      {"ranges answered whole",
       {.honour_ranges = false},
       "Server unterstuetzt keinen Teil-Download (Status 200)."},
      {"another range", {.range_shift = 1000}, "Server lieferte einen anderen Teil (bytes "},
      // Cut short of every part's end: the third request to arrive may be the last part's
      // (1000 bytes) when a fast worker finished before others had asked.
      {"dropped", on_ranges([](int n, LoopbackReply& r) {
         if (n == 3) r.drop_after = 500;
       }),
       "http transfer"},
      // Silent from the first byte: the stall bound is measured from there.
      {"stalled", on_ranges([](int n, LoopbackReply& r) {
         if (n == 2) r.stall_after = 0;
       }),
       "http timeout", true},
      {"status 503", on_ranges([](int n, LoopbackReply& r) {
         if (n == 4) r = LoopbackReply::status_only(503);
       }),
       "http status 503"},
  };
  for (Case& c : cases) {
    std::string path = route_of(c.name);
    server_.serve_blob(path, bytes, c.blob);
    ASSERT_TRUE(fetch(path, c.stalls ? quick_stall() : small_parts()).ok()) << c.name;
    EXPECT_EQ(testutil::read_file(target()), bytes) << c.name;
    EXPECT_THAT(leftovers(), ElementsAre("file.bin")) << c.name;
    // The first GET, its parts (at most one a worker), and the fresh GET of the fallback.
    EXPECT_EQ(plain_gets(path), 2) << c.name;
    EXPECT_GE(server_.ranges(path).size(), 1u) << c.name;
    auto fallback = std::find_if(reports_.begin(), reports_.end(),
                                 [](const DownloadReport& r) { return r.detail.has_value(); });
    ASSERT_NE(fallback, reports_.end()) << c.name;
    EXPECT_EQ(*fallback->detail,
              "Die Verbindung schwankt. Talvero lädt sicher weiter, nur etwas langsamer.");
    EXPECT_EQ(fallback->done, 0u);
    EXPECT_EQ(reports_.back().percent, 100);
    std::string last = log_entries_().back();
    EXPECT_THAT(last, HasSubstr("parallel download failed for " + server_.url(path) + ": "));
    EXPECT_THAT(last, HasSubstr(c.logged)) << last;
    EXPECT_THAT(last, HasSubstr("; using single stream"));
  }
}

TEST_F(DownloadTest, PartsOfAnEarlierAttemptAreResumedWhereTheyStopped) {
  std::string bytes = pattern(kSize, 9);
  server_.serve_blob("/f", bytes);
  // The first attempt dies after part 1 and 1000 bytes of part 2, with part 3 oversized.
  std::filesystem::create_directories(target().parent_path());
  auto version = [&] {
    auto r = platform::HttpClient({.proxy = platform::ProxyPolicy::kNone})
                 .get(server_.url("/f"), {}, {[](const auto&) { return false; }, nullptr});
    return "etag " + *r->header("etag") + "\ntotal " + std::to_string(kSize) + "\npart " +
           std::to_string(kPart) + "\n";
  };
  // The data file holds part 0, the start of part 1 and junk; the record says how far they got
  // (part 2 counted past its end).
  std::string data = bytes.substr(0, kPart + 1000);
  data.resize(kSize, 'x');
  testutil::write_file(chunk_info_path(target()), version());
  testutil::write_file(chunk_data_path(target()), data);
  testutil::write_file(chunk_done_path(target()),
                       fmt::format("0 {}\n1 1000\n2 {}\n", kPart, kPart + 5));
  int before = server_.count("/f");
  ASSERT_TRUE(fetch("/f", small_parts()).ok());
  EXPECT_EQ(testutil::read_file(target()), bytes);
  auto ranges = server_.ranges("/f");
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges.size(), 8u);
  EXPECT_THAT(ranges, Contains("bytes=66536-131071"));
  EXPECT_THAT(ranges, Contains("bytes=131072-196607"));
  EXPECT_THAT(ranges, ::testing::Not(Contains(::testing::StartsWith("bytes=0-"))));
  EXPECT_EQ(server_.count("/f") - before, 9);
  // The first report already counts what was on disk.
  EXPECT_EQ(reports_.front().done, kPart + 1000);
  EXPECT_THAT(leftovers(), ElementsAre("file.bin"));

  // Every part complete: nothing but the first GET, and the join.
  std::filesystem::remove(target());
  testutil::write_file(chunk_info_path(target()), version());
  before = server_.count("/f");
  testutil::write_file(chunk_data_path(target()), bytes);
  std::string all_done;
  for (uint64_t i = 0; i * kPart < kSize; ++i) {
    all_done += fmt::format("{} {}\n", i, std::min(kPart, kSize - i * kPart));
  }
  testutil::write_file(chunk_done_path(target()), all_done);
  ASSERT_TRUE(fetch("/f", small_parts()).ok());
  EXPECT_EQ(server_.count("/f") - before, 1);
  EXPECT_EQ(testutil::read_file(target()), bytes);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].percent, 99);
  EXPECT_EQ(reports_[1].percent, 100);
}

TEST_F(DownloadTest, PartsOfAnotherVersionOfTheFileAreNeverJoined) {
  std::string old_bytes = pattern(kSize, 11);
  std::string bytes = pattern(kSize, 12);
  server_.serve_blob("/f", bytes, {.etag = "\"new\""});
  std::filesystem::create_directories(target().parent_path());
  struct Case {
    const char* name;
    std::optional<std::string> info;
  } cases[] = {{"other tag", "etag \"old\"\ntotal 525288\n"}, {"no record", std::nullopt}};
  for (const Case& c : cases) {
    if (c.info) testutil::write_file(chunk_info_path(target()), *c.info);
    testutil::write_file(chunk_data_path(target()), old_bytes);
    testutil::write_file(chunk_done_path(target()), fmt::format("0 {}\n4 10\n", kPart));
    int before = static_cast<int>(server_.ranges("/f").size());
    ASSERT_TRUE(fetch("/f", small_parts()).ok()) << c.name;
    EXPECT_EQ(testutil::read_file(target()), bytes) << c.name;
    EXPECT_EQ(static_cast<int>(server_.ranges("/f").size()) - before, 9) << c.name;
  }
  // Each part asks for the version the first GET saw.
  for (const auto& r : server_.requests()) {
    if (r.header("range")) {
      EXPECT_EQ(r.header("if-range"), "\"new\"");
    }
  }
}

TEST_F(DownloadTest, IfRangeCarriesTheFirstAnswersTag) {
  std::string bytes = pattern(kSize, 13);
  server_.serve_blob("/f", bytes, {.etag = "\"v1\""});
  ASSERT_TRUE(fetch("/f", small_parts()).ok());
  for (const auto& r : server_.requests()) {
    if (r.header("range")) {
      EXPECT_EQ(r.header("if-range"), "\"v1\"");
    }
  }
  // A file re-published between the first GET and its parts: the server answers the parts
  // whole, and the fallback fetches the new file.
  std::filesystem::remove(target());
  std::string next = pattern(kSize, 14);
  // Only the first GET sees the old tag; the parts carry it and get the new file whole.
  auto served = std::make_shared<std::atomic<int>>(0);
  server_.route("/g", [next, served](const LoopbackRequest& r) {
    std::string tag = ++*served == 1 ? "\"v1\"" : "\"v2\"";
    LoopbackReply reply;
    reply.headers = {{"ETag", tag}, {"Accept-Ranges", "bytes"}};
    reply.body = next;
    if (r.header("range") && r.header("if-range") == tag) reply.status = 416;
    return reply;
  });
  ASSERT_TRUE(fetch("/g", small_parts()).ok());
  EXPECT_EQ(testutil::read_file(target()), next);
  EXPECT_THAT(log_entries_().back(), HasSubstr("(Status 200)"));
}

TEST_F(DownloadTest, FailuresLeaveNothingThatCountsAsDone) {
  std::string bytes = pattern(kSize, 15);
  std::string wrong = std::string(64, 'a');
  struct Case {
    const char* name;
    BlobOptions blob;
    DownloadOptions options;
    DownloadErrorKind kind;
    const char* text;
    // What stays beside the target: never the target, and never a file that a later attempt
    // could take for done; only what a later attempt reuses (the parts and their records) or
    // overwrites (the stream file).
    std::vector<std::string> left;
  } cases[] = {
      {"foreign file",
       {},
       [&] {
         auto o = small_parts();
         o.expected_sha256 = wrong;
         return o;
       }(),
       DownloadErrorKind::kDigestMismatch,
       "SHA-256 stimmt nicht (erwartet aaaa",
       {}},
      {"foreign file, one stream",
       {.accept_ranges = false},
       [&] {
         auto o = small_parts();
         o.expected_sha256 = wrong;
         return o;
       }(),
       DownloadErrorKind::kDigestMismatch,
       "SHA-256 stimmt nicht",
       {}},
      {"stream dropped",
       {.accept_ranges = false,
        .fault = [](const LoopbackRequest&, int, LoopbackReply& r) { r.drop_after = 5000; }},
       small_parts(),
       DownloadErrorKind::kOther,
       "http transfer",
       {"file.download"}},
      {"stream stalled",
       {.accept_ranges = false,
        .fault = [](const LoopbackRequest&, int, LoopbackReply& r) { r.stall_after = 0; }},
       quick_stall(),
       DownloadErrorKind::kTimeout,
       "timeout",
       {"file.download"}},
      {"length lie, parallel",
       {.fault =
            [](const LoopbackRequest& q, int, LoopbackReply& r) {
              if (!q.header("range")) r.claimed_length = kSize + 3 * kPart;
            }},
       small_parts(),
       DownloadErrorKind::kOther,
       "http transfer",
       {"file.bin.chunkdata", "file.bin.chunkdone", "file.bin.chunkinfo"}},
      {"length lie under chunked framing",
       {.accept_ranges = false,
        .fault =
            [](const LoopbackRequest&, int, LoopbackReply& r) {
              r.framing = BodyFraming::kChunked;
              r.headers.push_back({"Content-Length", std::to_string(kSize + 1)});
            }},
       small_parts(),
       DownloadErrorKind::kUnexpectedEnd,
       "unexpected end of data (525288/525289 Bytes)",
       {"file.download"}},
      {"late head",
       {.fault = [](const LoopbackRequest&, int,
                    LoopbackReply& r) { r.head_delay = std::chrono::milliseconds(2500); }},
       quick_stall(),
       DownloadErrorKind::kTimeout,
       "timeout",
       {}},
  };
  for (Case& c : cases) {
    std::filesystem::remove_all(target().parent_path());
    std::string path = route_of(c.name);
    server_.serve_blob(path, bytes, c.blob);
    auto r = fetch(path, c.options);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr(c.text)) << c.name;
    EXPECT_EQ(leftovers(), c.left) << c.name;
  }
}

TEST_F(DownloadTest, TheExpectedSizeBoundsEveryBody) {
  std::string bytes = pattern(kSize, 16);
  auto unframed = [](const LoopbackRequest&, int, LoopbackReply& r) {
    r.framing = BodyFraming::kClose;
  };
  struct Case {
    const char* name;
    BlobOptions blob;
    uint64_t expected;
    DownloadErrorKind kind;
    const char* text;
  } cases[] = {
      // An endless body without a length stops at the size it should have.
      {"no length, body too long",
       {.accept_ranges = false, .fault = unframed},
       kSize - 1,
       DownloadErrorKind::kUnexpectedEnd,
       "the body goes on past 525287 Bytes"},
      {"no length, body too short",
       {.accept_ranges = false, .fault = unframed},
       kSize + 1,
       DownloadErrorKind::kUnexpectedEnd,
       "unexpected end of data (525288/525289 Bytes)"},
      {"another announced size",
       {},
       kSize + 1,
       DownloadErrorKind::kOther,
       "the server announces 525288 Bytes, expected are 525289"},
  };
  for (Case& c : cases) {
    std::string path = route_of(c.name);
    server_.serve_blob(path, bytes, c.blob);
    DownloadOptions options = small_parts();
    options.expected_size = c.expected;
    auto r = fetch(path, options);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr(c.text)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(target())) << c.name;
    // Never more than the bound reached the disk.
    std::error_code ec;
    EXPECT_LE(std::filesystem::file_size(dir_ / "dl" / "file.download", ec), c.expected);
  }
  // The right size passes, on either road.
  for (bool ranges : {false, true}) {
    server_.serve_blob("/right", bytes, {.accept_ranges = ranges});
    DownloadOptions options = small_parts();
    options.expected_size = kSize;
    ASSERT_TRUE(fetch("/right", options).ok()) << ranges;
    EXPECT_EQ(testutil::read_file(target()), bytes);
  }
}

TEST_F(DownloadTest, AFullDiskKeepsNoPartialFile) {
  std::string bytes = pattern(kSize, 17);
  server_.serve_blob("/f", bytes, {.accept_ranges = false});
  // The stream file's name leads to a device that is always full.
  std::filesystem::path stream_file = dir_ / "dl" / "file.download";
  std::filesystem::create_directories(stream_file.parent_path());
  std::filesystem::create_symlink("/dev/full", stream_file);
  auto r = fetch("/f", small_parts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, DownloadErrorKind::kIo);
  EXPECT_THAT(r.error().text(), HasSubstr("No space left on device"));
  EXPECT_THAT(leftovers(), IsEmpty());
}

// The parallel road on a disk that cannot hold what it needs.
TEST_F(DownloadTest, AFullDiskOnTheParallelRoadKeepsNothingAndTheFallbackNeedsNoSecondCopy) {
  std::string bytes = pattern(kSize, 18);
  {
    // Room for less than the file: its allocation fails, and the stream of the fallback runs
    // full too. Nothing of the download stays, the parts' records included.
    testutil::SmallDisk disk(target().parent_path(), 256);
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs to mount here: " << disk.why();
    server_.serve_blob("/full", bytes);
    auto r = fetch("/full", small_parts());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DownloadErrorKind::kIo) << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr("No space left on device"));
    EXPECT_THAT(leftovers(), IsEmpty());
    EXPECT_THAT(log_entries_().back(), HasSubstr("; using single stream"));
  }
  {
    // Room for the file once and a half: a part fails, and the single stream writes over the
    // parts' file in place instead of needing a second copy beside it.
    testutil::SmallDisk disk(target().parent_path(), 768);
    ASSERT_TRUE(disk.mounted()) << disk.why();
    server_.serve_blob("/once", bytes, on_ranges([](int n, LoopbackReply& r) {
                         if (n == 3) r.drop_after = 500;
                       }));
    auto r = fetch("/once", small_parts());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(testutil::read_file(target()), bytes);
    EXPECT_THAT(leftovers(), ElementsAre("file.bin"));
    EXPECT_THAT(log_entries_().back(), HasSubstr("; using single stream"));
  }
}

// A fallback whose stream is cut keeps the parts and their record: the next attempt resumes
// them and asks only for what they lack.
TEST_F(DownloadTest, ACutFallbackStreamKeepsThePartsForTheNextAttempt) {
  std::string bytes = pattern(kSize, 19);
  auto plain_drop = std::make_shared<std::atomic<bool>>(true);
  BlobOptions blob;
  auto ranged = std::make_shared<std::atomic<int>>(0);
  blob.fault = [plain_drop, ranged](const LoopbackRequest& q, int n, LoopbackReply& r) {
    if (q.header("range")) {
      if (++*ranged == 5) r.drop_after = 100;
    } else if (n > 1 && plain_drop->load()) {
      r.drop_after = 2000;  // the fallback's stream
    }
  };
  server_.serve_blob("/cut", bytes, blob);
  auto first = fetch("/cut", small_parts());
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(leftovers(),
              ElementsAre("file.bin.chunkdata", "file.bin.chunkdone", "file.bin.chunkinfo"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "dl" / "file.bin.chunkdata"), kSize);

  plain_drop->store(false);
  const std::size_t ranges_before = server_.ranges("/cut").size();
  ASSERT_TRUE(fetch("/cut", small_parts()).ok());
  EXPECT_EQ(testutil::read_file(target()), bytes);
  EXPECT_THAT(leftovers(), ElementsAre("file.bin"));
  // The part cut after 100 bytes goes on from there: the record outlived the fallback.
  const std::vector<std::string> ranges = server_.ranges("/cut");
  bool resumed_inside_a_part = false;
  for (std::size_t i = ranges_before; i < ranges.size(); ++i) {
    uint64_t from = std::stoull(ranges[i].substr(ranges[i].find('=') + 1));
    resumed_inside_a_part = resumed_inside_a_part || from % kPart != 0;
  }
  EXPECT_TRUE(resumed_inside_a_part) << ::testing::PrintToString(ranges);
}

// A file re-published between the first GET and the fallback's: the parts fetched so far (one
// of them cut) are of the old version, and the fallback's GET brings `next`, its stream cut
// after `cut` bytes when set.
BlobOptions republished(std::string next, std::optional<uint64_t> cut) {
  BlobOptions o;
  o.etag = "\"v1\"";
  auto ranged = std::make_shared<std::atomic<int>>(0);
  auto plain = std::make_shared<std::atomic<int>>(0);
  o.fault = [next, cut, ranged, plain](const LoopbackRequest& q, int, LoopbackReply& r) {
    if (q.header("range")) {
      if (++*ranged == 3) r.drop_after = 500;
      return;
    }
    if (++*plain == 1) return;
    r.body = next;
    for (auto& [name, value] : r.headers) {
      if (name == "ETag") value = "\"v2\"";
    }
    if (cut) r.drop_after = *cut;
  };
  return o;
}

// Parts of another version than the fallback's stream cannot take it in place: they go before
// the stream starts, so a cut stream leaves none of them to be taken for this file's, and a disk
// with room for the file once holds it, while the failed road's workers may still hold the old
// parts' file open.
TEST_F(DownloadTest, AFallbackDropsThePartsOfAnotherVersionBeforeItsStream) {
  const std::string old_bytes = pattern(kSize, 21);
  struct Case {
    const char* name;
    std::string next;
  } cases[] = {{"another tag", pattern(kSize, 22)}, {"another size", pattern(kSize + kPart, 23)}};
  for (const Case& c : cases) {
    std::filesystem::remove_all(target().parent_path());
    const std::string path = route_of(std::string("cut ") + c.name);
    server_.serve_blob(path, old_bytes, republished(c.next, 2000));
    auto r = fetch(path, small_parts());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(log_entries_(), Contains(HasSubstr("; using single stream"))) << c.name;
    EXPECT_THAT(leftovers(), ElementsAre("file.download")) << c.name;
  }
  std::filesystem::remove_all(target().parent_path());
  // Room for the file once and a half, not for it beside the old parts.
  testutil::SmallDisk disk(target().parent_path(), 768);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs to mount here: " << disk.why();
  // The parts are refused at their heads, so no worker writes into the old parts' file late.
  BlobOptions whole = republished(cases[0].next, std::nullopt);
  whole.honour_ranges = false;
  server_.serve_blob("/whole", old_bytes, whole);
  auto r = fetch("/whole", small_parts());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(testutil::read_file(target()), cases[0].next);
  EXPECT_THAT(leftovers(), ElementsAre("file.bin"));
  EXPECT_THAT(log_entries_().back(), HasSubstr("; using single stream"));
}

TEST_F(DownloadTest, ATransferSlowerThanItsOverallBoundIsCut) {
  std::string bytes = pattern(kSize, 18);
  for (bool ranges : {false, true}) {
    SCOPED_TRACE(ranges ? "parallel, then the fallback" : "one stream");
    std::string path = ranges ? "/ranged" : "/plain";
    server_.serve_blob(path, bytes, {.accept_ranges = ranges});
    FakeClock clock;
    DownloadOptions options = small_parts();
    options.clock = &clock;
    options.overall_allowance = std::chrono::seconds(10);
    options.overall_min_rate = 1024;  // 10 s + 512 s for the file
    reports_.clear();
    // Every report moves the clock past any bound, as a transfer that never ends would.
    auto r = download_file(
        server_.url(path), target(), log(),
        [&](const DownloadReport& report) {
          reports_.push_back(report);
          clock.advance(std::chrono::hours(1));
        },
        options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, DownloadErrorKind::kTimeout);
    EXPECT_EQ(r.error().text(), "http timeout: the download took longer than 522 s");
    EXPECT_FALSE(std::filesystem::exists(target()));
  }
}

TEST_F(DownloadTest, AFailedFirstRequestIsLogged) {
  auto r = fetch("/missing", small_parts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "http status 404: " + server_.url("/missing"));
  EXPECT_THAT(log_entries_(), ElementsAre("download failed for " + server_.url("/missing") +
                                          ": http status 404: " + server_.url("/missing")));
}

TEST_F(DownloadTest, AProxyFromTheEnvironmentCarriesEveryRequestUnlessNoProxyNamesTheHost) {
  std::vector<std::unique_ptr<testutil::ScopedEnv>> clean;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                           "http_proxy", "NO_PROXY", "no_proxy"}) {
    clean.push_back(std::make_unique<testutil::ScopedEnv>(name, std::nullopt));
  }
  talvero::testing::LoopbackServer proxy({.forward = true});
  testutil::ScopedEnv all("ALL_PROXY", proxy.base_url());
  DownloadOptions options = small_parts();
  options.http.proxy = platform::ProxyPolicy::kFromEnvironment;
  std::string bytes = pattern(kSize, 17);
  server_.serve_blob("/f", bytes);
  ASSERT_TRUE(fetch("/f", options).ok());
  EXPECT_EQ(testutil::read_file(target()), bytes);
  EXPECT_EQ(proxy.requests().size(), 10u);
  EXPECT_EQ(server_.count("/f"), 10);
  for (const auto& r : proxy.requests()) EXPECT_EQ(r.path, server_.url("/f"));

  // TLS goes through as a tunnel.
  talvero::testing::LoopbackServer tls({.tls = true});
  tls.serve_blob("/f", bytes);
  options.http.ca_file = tls.ca_file();
  auto r = download_file(
      tls.url("/f"), target(), log(), [](const DownloadReport&) {}, options);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(testutil::read_file(target()), bytes);
  EXPECT_EQ(proxy.requests().back().method, "CONNECT");
  EXPECT_EQ(proxy.requests().back().path, "127.0.0.1:" + std::to_string(tls.port()));

  // NO_PROXY is honoured; loopback is not exempt by itself.
  std::size_t through = proxy.requests().size();
  testutil::ScopedEnv none("NO_PROXY", "127.0.0.1");
  ASSERT_TRUE(fetch("/f", options).ok());
  EXPECT_EQ(proxy.requests().size(), through);
}

TEST(DownloadProgress, UvUpdatesSpanTheirShare) {
  RecordingSink sink;
  auto progress = download_progress(sink, 1, 20);
  progress({true, 1000, std::nullopt, 500, 50});
  progress({false, 0, "Die Verbindung schwankt.", 0, 0});
  ASSERT_EQ(sink.updates.size(), 2u);
  EXPECT_EQ(sink.updates[0].stage, "download");
  EXPECT_EQ(sink.updates[0].message, "Installationshilfe wird geladen.");
  EXPECT_EQ(sink.updates[0].percent, 11);
  EXPECT_EQ(sink.updates[0].bytes_done, 500u);
  EXPECT_EQ(sink.updates[0].bytes_total, 1000u);
  EXPECT_EQ(sink.updates[0].detail,
            "Talvero lädt ein kleines Hilfsprogramm. Danach wird es entpackt.");
  EXPECT_EQ(sink.updates[1].detail, "Die Verbindung schwankt.");
  EXPECT_EQ(sink.updates[1].bytes_total, std::nullopt);
  EXPECT_EQ(sink.updates[1].download_index, std::nullopt);
}

}  // namespace
}  // namespace talvero::bootwell::testing
