// The fixture's own behaviours that other rooms' tests rely on, seen through the real client.
#include "testing/loopback_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "talvero/common/testing.h"
#include "talvero/platform/http.h"

namespace talvero::testing {
namespace {

using platform::HttpBodyHandler;
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::ProxyPolicy;

// The outcome of one GET flattened into a status and a body, so a test compares an answer and an
// HTTP error in the same way.
struct Got {
  int status = 0;  // the response's, or the error's
  std::string body;
};

Got get(HttpClient& client, const std::string& url,
        std::vector<platform::HttpHeader> headers = {}) {
  Got g;
  // The body may arrive in several pieces, so each is appended. The lambda holds `g` by reference,
  // which works because `g` outlives the call to `client.get`.
  HttpBodyHandler h{nullptr, [&](std::string_view b) {
                      g.body.append(b);
                      return true;
                    }};
  auto r = client.get(url, headers, h);
  // An HTTP error such as 404 comes back as a failed result, so its status is read from the error.
  g.status = r.ok() ? r->status : r.error().status;
  return g;
}

TEST(LoopbackServer, CaptureFailsTheFirstNThenAnswersItsStatus) {
  LoopbackServer server;
  server.capture("/talvero-report/", 204, 2);
  HttpClient client({.proxy = ProxyPolicy::kNone});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = client.put(server.url("/talvero-report/" + std::to_string(i) + ".json"),
                        {"Content-Type", "application/json"}, "{}");
    statuses.push_back(r.ok() ? r->status : r.error().status);
  }
  // The two failures are used up in order of arrival, whatever the path: 0.json and 1.json get
  // 500, 2.json gets 204.
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 204}));
  server.set_capture_status(404);
  auto r = client.put(server.url("/talvero-report/x.json"), {"Content-Type", "a/b"}, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 404);
  // Captures include the requests answered with 500 or 404: three from the loop and one after the
  // status change, so x.json is at index 3.
  ASSERT_EQ(server.captured().size(), 4u);
  EXPECT_EQ(server.captured()[3].path, "/talvero-report/x.json");
  // A client that silently repeated the PUT after its 500 would make this 2.
  EXPECT_EQ(server.count("/talvero-report/0.json"), 1);
}

TEST(LoopbackServer, FilesServeRangesAndBlobOptionsTurnThemOff) {
  // Declared before the server so that it is destroyed after it: the file is read at each request.
  testutil::TempDir dir;
  testutil::write_file(dir / "f.bin", "abcdefghij");
  LoopbackServer server;
  server.serve_file("/f", dir / "f.bin");
  server.serve_blob("/plain", "abcdefghij", {.accept_ranges = false, .honour_ranges = false});
  HttpClient client({.proxy = ProxyPolicy::kNone});
  Got whole = get(client, server.url("/f"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "abcdefghij");
  // Range positions count from 0 and include both ends, so 3-4 selects "d" and "e".
  Got part = get(client, server.url("/f"), {{"Range", "bytes=3-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "de");
  Got ignored = get(client, server.url("/plain"), {{"Range", "bytes=3-4"}});
  EXPECT_EQ(ignored.status, 200);
  EXPECT_EQ(ignored.body, "abcdefghij");
  EXPECT_EQ(get(client, server.url("/nothing")).status, 404);
}

TEST(LoopbackServer, RateLimitSlowsEachConnection) {
  LoopbackServer server;
  server.serve_blob("/slow", std::string(40000, 's'));
  server.set_rate_limit(100000);  // 40 kB take about 0.4 s
  HttpClient client({.proxy = ProxyPolicy::kNone});
  auto t0 = std::chrono::steady_clock::now();
  Got g = get(client, server.url("/slow"));
  EXPECT_EQ(g.body.size(), 40000u);
  // The last 16 KiB slice starts after 32768 bytes, about 0.33 s at this rate, so the bound stays
  // below the nominal 0.4 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace talvero::testing
