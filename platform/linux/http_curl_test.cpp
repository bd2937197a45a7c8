/*
 * Runs the HTTP client against real servers on the loopback interface, most cases once over plain
 * http and once over TLS. A test sets up routes on a server, sends requests through a client, and
 * then compares the result with what the handlers saw and what the server recorded. The server's
 * counts matter as much as the results, because they show that a refused or redirected request
 * never arrived. Proxy choice and the endpoint rule are also tested as plain functions, without a
 * network.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "talvero/common/testing.h"
#include "talvero/platform/http.h"
#include "testing/loopback_server.h"

namespace talvero::platform {
namespace {

using testing::LoopbackReply;
using testing::LoopbackRequest;
using testing::LoopbackServer;
using testing::LoopbackServerOptions;
using testutil::ScopedEnv;

// The client never reads the last two itself, but libcurl does: a NO_PROXY that names the loopback
// host would bypass the proxy a test has chosen.
constexpr const char* kProxyVariables[] = {"ALL_PROXY",  "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy", "NO_PROXY",    "no_proxy"};

// Clears every proxy variable for the test's scope, so the machine's own settings never leak in.
struct NoProxyEnvironment {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  NoProxyEnvironment() {
    for (const char* name : kProxyVariables) {
      vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
};

// What one request produced: its result, and what reached the handlers on the way. The counts show
// whether a failed request got as far as the caller's code.
struct Fetched {
  Result<HttpResponse, HttpError> result = err(HttpError{});
  std::string body;
  int heads = 0;
  int blocks = 0;
};

// Sends a GET with handlers that accept everything and record it. They hold references to the
// local `f`, which works because get returns only after the transfer has ended.
Fetched fetch(HttpClient& client, const std::string& url, std::vector<HttpHeader> headers = {}) {
  Fetched f;
  HttpBodyHandler handler;
  handler.on_response = [&](const HttpResponse&) {
    ++f.heads;
    return true;
  };
  handler.on_block = [&](std::string_view block) {
    ++f.blocks;
    f.body.append(block);
    return true;
  };
  f.result = client.get(url, headers, handler);
  return f;
}

HttpClientOptions options_for(const LoopbackServer& server) {
  HttpClientOptions o;
  // Lets the client accept the test server's certificate; perform hands the file to libcurl only
  // if its name is not empty.
  o.ca_file = server.ca_file();
  return o;
}

// A port on 127.0.0.1 where nobody listens.
std::uint16_t dead_port() {
  // The port in `addr` stays 0, so the system picks a free one at bind and getsockname tells
  // which. Closing the socket then leaves that port without a listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address holds the port in network byte order.
  return ntohs(addr.sin_port);
}

// The parameter chooses the server: false for plain http, true for TLS. env_ is declared first, so
// the proxy variables are cleared before the server starts and stay so until it is gone.
class HttpOverLoopback : public ::testing::TestWithParam<bool> {
 protected:
  NoProxyEnvironment env_;
  LoopbackServer server_{LoopbackServerOptions{.tls = GetParam()}};
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, HttpOverLoopback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// One client serves all the cases, so this also shows that a failed status leaves the thread's
// handle fit for the next request.
TEST_P(HttpOverLoopback, StatusCodes) {
  struct Case {
    int status;
    bool ok;
  };
  // Only a 2xx is success: a 3xx that is no followed redirect (no Location, or 304) fails too.
  const Case cases[] = {{200, true},  {204, true},  {206, true},  {299, true},
                        {301, false}, {304, false}, {307, false}, {399, false},
                        {400, false}, {404, false}, {500, false}, {503, false}};
  HttpClient client(options_for(server_));
  for (const Case& c : cases) {
    std::string path = "/status/" + std::to_string(c.status);
    server_.route(path, [c](const LoopbackRequest&) {
      LoopbackReply r = LoopbackReply::status_only(c.status);
      // HTTP allows no body with 204 or 304. The others get one, so that the check for an unread
      // body below means something.
      r.body = c.status == 204 || c.status == 304 ? "" : "body of " + std::to_string(c.status);
      return r;
    });
    Fetched f = fetch(client, server_.url(path));
    SCOPED_TRACE(c.status);
    ASSERT_EQ(f.result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.result->status, c.status);
      EXPECT_EQ(f.heads, 1);
    } else {
      EXPECT_EQ(f.result.error().kind, HttpErrorKind::kStatus);
      EXPECT_EQ(f.result.error().status, c.status);
      EXPECT_EQ(f.result.error().text(),
                "http status " + std::to_string(c.status) + ": " + server_.url(path));
      // on_header ends the transfer at a failing status before it would call on_response.
      EXPECT_EQ(f.heads, 0);
      EXPECT_EQ(f.body, "");  // the body of a failed request is not read
    }
  }
}

// Names are looked up in a different case from the one the server sent, in both directions. A
// missing header must give no value rather than an empty one.
TEST_P(HttpOverLoopback, HeadersByNameIgnoringCase) {
  server_.route("/h", [](const LoopbackRequest&) {
    LoopbackReply r;
    r.headers = {{"X-Mixed-Case", "one"}, {"accept-ranges", "bytes"}};
    r.body = "abc";
    return r;
  });
  HttpClient client(options_for(server_));
  Fetched f = fetch(client, server_.url("/h"));
  ASSERT_TRUE(f.result.ok()) << f.result.error().text();
  EXPECT_EQ(f.result->header("x-mixed-case"), "one");
  EXPECT_EQ(f.result->header("ACCEPT-RANGES"), "bytes");
  EXPECT_EQ(f.result->header("content-length"), "3");
  EXPECT_EQ(f.result->header("missing"), std::nullopt);
  EXPECT_EQ(f.body, "abc");
}

TEST_P(HttpOverLoopback, RedirectsAreFollowedFiveTimesAtMost) {
  server_.serve_blob("/final", "the file");
  // /hop1 -> /hop2 -> ... -> /hopN -> /final; every hop carries a body of its own length.
  for (int i = 1; i <= 6; ++i) {
    // Six hops are chained, so the starting point sets the number of redirects: from /hop2 it is
    // five, from /hop1 six.
    std::string next = i == 6 ? "/final" : "/hop" + std::to_string(i + 1);
    server_.redirect("/hop" + std::to_string(i), next, i % 2 ? 302 : 301,
                     std::string(100 * i, 'r'));
  }
  HttpClient client(options_for(server_));
  // /hop2 needs five redirects to reach /final.
  Fetched five = fetch(client, server_.url("/hop2"));
  ASSERT_TRUE(five.result.ok()) << five.result.error().text();
  EXPECT_EQ(five.body, "the file");
  // "the file" has 8 bytes, while the body of /hop2 has 200. An 8 here shows that the heads of the
  // redirects were forgotten.
  EXPECT_EQ(five.result->header("content-length"), "8");
  // The five redirect heads never reach on_response; the caller sees the final one alone.
  EXPECT_EQ(five.heads, 1);
  EXPECT_EQ(five.result->header("location"), std::nullopt);

  Fetched six = fetch(client, server_.url("/hop1"));
  ASSERT_FALSE(six.result.ok());
  // Too many redirects is its own error of kind kOther, not a status error with the last 301 or
  // 302.
  EXPECT_EQ(six.result.error().kind, HttpErrorKind::kOther);
  EXPECT_EQ(six.heads, 0);
}

// Each case redirects once to a new target and checks whether the client goes there. The rule must
// hold for addresses a server supplies, not just for the caller's own.
TEST_P(HttpOverLoopback, RedirectsThatBreakTheEndpointRuleAreRefused) {
  LoopbackServer plain;  // a plain http host, the target of a downgrade from https
  plain.serve_blob("/final", "the file");
  server_.serve_blob("/final", "the file");
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  };
  std::vector<Case> cases = {
      {"relative, same host", "/final", true},
      {"plain http to a host outside loopback", "http://example.invalid/final", false},
      {"plain http to another loopback address",
       "http://127.0.0.2:" + std::to_string(server_.port()) + "/final", false},
      {"a scheme other than http(s)", "file:///etc/passwd", false},
  };
  // The same target gives opposite results: plain http on loopback is permitted when coming from
  // http, but not when coming from https.
  if (GetParam()) {
    cases.push_back({"https to plain http, even on loopback", plain.url("/final"), false});
  } else {
    cases.push_back({"plain http to a loopback host", plain.url("/final"), true});
  }
  HttpClient client(options_for(server_));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = "/moved" + std::to_string(i);
    server_.redirect(path, c.location, 307);
    // Earlier cases may have fetched this path already, so the count is compared before and after
    // instead of with zero.
    int plain_before = plain.count("/final");
    Fetched f = fetch(client, server_.url(path));
    if (c.followed) {
      ASSERT_TRUE(f.result.ok()) << f.result.error().text();
      EXPECT_EQ(f.body, "the file");
      continue;
    }
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().kind, HttpErrorKind::kRefused);
    EXPECT_EQ(f.result.error().text().rfind("http refused: ", 0), 0u) << f.result.error().text();
    EXPECT_EQ(f.heads, 0);
    EXPECT_EQ(plain.count("/final"), plain_before);
  }
  // A request to an address outside the rule never leaves the program.
  Fetched outside = fetch(client, "http://example.invalid/x");
  ASSERT_FALSE(outside.result.ok());
  EXPECT_EQ(outside.result.error().kind, HttpErrorKind::kRefused);
}

// An upload must not carry its body to an address the server names. Each redirect status has to
// come back as a plain status error, even 307 and 308, which ask for the method and body to be
// repeated.
TEST_P(HttpOverLoopback, PutFollowsNoRedirectAndOnlyA2xxIsSuccess) {
  // The redirects' target would accept the upload with a 201, so a client that followed one would
  // succeed and be noticed.
  server_.capture("/moved-here/", 201);
  const std::pair<std::string, int> answers[] = {
      {"/put307", 307}, {"/put308", 308}, {"/put302", 302}, {"/put300", 300}, {"/put304", 304}};
  for (const auto& [path, status] : answers) {
    server_.route(path, [status = status, this](const LoopbackRequest&) {
      LoopbackReply r = LoopbackReply::status_only(status);
      // 300 and 304 come without a Location.
      if (status != 300 && status != 304) r.headers = {{"Location", server_.url("/moved-here/x")}};
      return r;
    });
  }
  HttpClient client(options_for(server_));
  for (const auto& [path, status] : answers) {
    SCOPED_TRACE(path);
    auto r = client.put(server_.url(path), {"Content-Type", "application/zip"}, "secret bytes");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::kStatus);
    EXPECT_EQ(r.error().status, status);
  }
  // Nothing arrived at the target, so the body went no further than the first address.
  EXPECT_TRUE(server_.captured().empty());
  // The first address of an upload passes the same rule as that of a download.
  auto refused = client.put("http://example.invalid/up", {"Content-Type", "text/plain"}, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::kRefused);
}

// The blob has ten bytes, numbered 0 to 9. "bytes=-2" asks for the last two, so 8 and 9, and
// "bytes=5-100" is cut at the end, which gives 5 to 9.
TEST_P(HttpOverLoopback, RangeAnswers) {
  server_.serve_blob("/blob", "0123456789");
  HttpClient client(options_for(server_));
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Fetched f = fetch(client, server_.url("/blob"), {{"Range", c.range}});
    ASSERT_TRUE(f.result.ok()) << f.result.error().text();
    EXPECT_EQ(f.result->status, c.status);
    EXPECT_EQ(f.body, c.body);
    EXPECT_EQ(f.result->header("content-range"), c.content_range);
  }
  // The last byte is number 9, so a range from 10 on can't be met. The 416 is no 2xx and comes
  // back as a status error.
  Fetched beyond = fetch(client, server_.url("/blob"), {{"Range", "bytes=10-"}});
  ASSERT_FALSE(beyond.result.ok());
  EXPECT_EQ(beyond.result.error().status, 416);
  // The extra header reached the server as given.
  EXPECT_EQ(server_.requests().back().header("range"), "bytes=10-");
}

TEST_P(HttpOverLoopback, PutSendsBodyAndOneHeader) {
  server_.capture("/up/", 201);
  HttpClient client(options_for(server_));
  std::string body(5000, 'x');  // large enough that a client would otherwise wait for 100
  auto t0 = std::chrono::steady_clock::now();
  auto r = client.put(server_.url("/up/a.json"), {"Content-Type", "application/json"}, body);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // libcurl waits up to one second by default for a 100 answer. A bound below that fails if the
  // empty "Expect:" header is lost.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(r->status, 201);
  auto got = server_.captured();
  // One capture means that the body was sent once, without a repeat.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].path, "/up/a.json");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].body, body);
}

// Covers both kinds of request, since get works out its remaining time itself while put passes the
// whole limit on.
TEST_P(HttpOverLoopback, ServerThatNeverAnswersHitsTheOverallLimit) {
  server_.route("/hang", [](const LoopbackRequest&) { return LoopbackReply::hang(); });
  HttpClientOptions o = options_for(server_);
  o.timeout = std::chrono::milliseconds(300);
  HttpClient client(o);
  auto t0 = std::chrono::steady_clock::now();
  Fetched get = fetch(client, server_.url("/hang"));
  auto put = client.put(server_.url("/hang"), {"Content-Type", "text/plain"}, "x");
  auto elapsed = std::chrono::steady_clock::now() - t0;
  for (const auto* r : {&get.result, &put}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind, HttpErrorKind::kTimeout);
    EXPECT_EQ(r->error().text().rfind("http timeout: ", 0), 0u) << r->error().text();
  }
  // Two requests of 300 ms each give at least 600 ms, so neither may give up early. The upper
  // bound leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

// The limit covers the request, not each hop: three slow redirects, each well within it, add up
// past it.
TEST_P(HttpOverLoopback, TheTimeLimitCoversEveryRedirectOfARequest) {
  server_.serve_blob("/final", "the file");
  for (int i = 1; i <= 3; ++i) {
    std::string path = "/slow" + std::to_string(i);
    std::string next = i == 3 ? "/final" : "/slow" + std::to_string(i + 1);
    // `next` is captured by value, because the route is called long after this pass of the loop
    // has ended.
    server_.route(path, [next](const LoopbackRequest&) {
      LoopbackReply r = LoopbackReply::status_only(302);
      r.headers = {{"Location", next}};
      r.head_delay = std::chrono::milliseconds(400);
      return r;
    });
  }
  HttpClientOptions o = options_for(server_);
  // After two hops of 400 ms about 200 ms are left, too little for the third. A limit counted
  // afresh for each hop would let all of them pass.
  o.timeout = std::chrono::milliseconds(1000);
  HttpClient limited(o);
  Fetched slow = fetch(limited, server_.url("/slow1"));
  ASSERT_FALSE(slow.result.ok()) << "three hops of 400 ms fitted into 1 s";
  EXPECT_EQ(slow.result.error().kind, HttpErrorKind::kTimeout) << slow.result.error().text();
  EXPECT_EQ(slow.heads, 0);

  // The same chain with ample time succeeds, so the failure above came from the limit and not from
  // the routes.
  o.timeout = std::chrono::seconds(30);
  HttpClient roomy(o);
  Fetched fits = fetch(roomy, server_.url("/slow1"));
  ASSERT_TRUE(fits.result.ok()) << fits.result.error().text();
  EXPECT_EQ(fits.body, "the file");
}

// The server announces 100000 bytes and drops the connection after 30000. The good head was
// already delivered, so a caller may hold part of a body when the error arrives.
TEST_P(HttpOverLoopback, DroppedConnectionMidBodyIsAnError) {
  server_.route("/drop", [](const LoopbackRequest&) {
    LoopbackReply r;
    r.body = std::string(100000, 'd');
    r.drop_after = 30000;
    return r;
  });
  HttpClient client(options_for(server_));
  Fetched f = fetch(client, server_.url("/drop"));
  ASSERT_FALSE(f.result.ok());
  // libcurl reports a partial transfer, a code without an entry of its own in curl_error, so it
  // becomes kOther.
  EXPECT_EQ(f.result.error().kind, HttpErrorKind::kOther);
  EXPECT_EQ(f.result.error().text().rfind("http ", 0), 0u);
  EXPECT_EQ(f.heads, 1);
  EXPECT_LE(f.body.size(), 30000u);
}

TEST_P(HttpOverLoopback, HandlersCanStopAtTheHeadOrAbortInTheBody) {
  server_.serve_blob("/big", std::string(1 << 20, 'b'));
  HttpClient client(options_for(server_));

  int blocks = 0;
  // on_response returns false for a 200, which stops the transfer at the head. That counts as
  // success, and on_block must not run.
  HttpBodyHandler head_only{[](const HttpResponse& r) { return r.status != 200; },
                            [&](std::string_view) {
                              ++blocks;
                              return true;
                            }};
  auto r = client.get(server_.url("/big"), {}, head_only);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->header("content-length"), std::to_string(1 << 20));
  EXPECT_EQ(blocks, 0);

  // No on_response here, so the body starts at once. `blocks` is still 0: the first block makes it
  // 1 and goes on, the second makes it 2 and aborts. A body of 1 MiB is large enough to arrive in
  // more than one block.
  HttpBodyHandler abort_second{nullptr, [&](std::string_view) { return ++blocks < 2; }};
  auto aborted = client.get(server_.url("/big"), {}, abort_second);
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().kind, HttpErrorKind::kAborted);
  EXPECT_EQ(blocks, 2);

  // The same client goes on working after both.
  EXPECT_TRUE(fetch(client, server_.url("/big")).result.ok());
}

// Four threads send three requests each through one client. Twelve requests over four connections
// show that a thread reuses its own connection and shares it with no other.
TEST_P(HttpOverLoopback, EachThreadKeepsItsOwnConnection) {
  server_.serve_blob("/small", "s");
  HttpClient client(options_for(server_));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (!fetch(client, server_.url("/small")).result.ok()) ++failures;
      }
    });
  }
  // No thread is joined before all four have started, so their ids differ and each gets a handle
  // of its own. The joins also end the requests before the client is destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server_.count("/small"), 12);
  EXPECT_EQ(server_.connections(), 4);
}

// The address is plain http on loopback and so passes the endpoint rule; the failure comes from
// the connection attempt itself.
TEST(HttpErrors, ConnectionRefusedIsConnect) {
  NoProxyEnvironment env;
  HttpClient client;
  std::string url = "http://127.0.0.1:" + std::to_string(dead_port()) + "/x";
  Fetched f = fetch(client, url);
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error().kind, HttpErrorKind::kConnect);
  EXPECT_EQ(f.result.error().text().rfind("http connect: ", 0), 0u) << f.result.error().text();
}

TEST(HttpErrors, UnknownCertificateAuthorityIsTls) {
  NoProxyEnvironment env;
  LoopbackServer server({.tls = true});
  server.serve_blob("/x", "x");
  HttpClient system_trust;  // the system's store does not know the throwaway CA
  Fetched f = fetch(system_trust, server.url("/x"));
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error().kind, HttpErrorKind::kTls);
  EXPECT_EQ(f.result.error().text().rfind("http tls: ", 0), 0u) << f.result.error().text();
  // The handshake fails before a request is sent, so the route was never called.
  EXPECT_EQ(server.count("/x"), 0);
}

// The server accepts the request and then sends nothing. The stall bound of one second has to end
// it, and the error has the same kind as a passed time limit.
TEST(HttpErrors, StallBoundEndsASilentTransfer) {
  NoProxyEnvironment env;
  LoopbackServer server;
  server.route("/hang", [](const LoopbackRequest&) { return LoopbackReply::hang(); });
  HttpClientOptions o;
  o.stall_timeout = std::chrono::seconds(1);
  HttpClient client(o);
  Fetched f = fetch(client, server.url("/hang"));
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error().kind, HttpErrorKind::kTimeout);
}

TEST(HttpErrors, TransferBelowTheMinimumRateIsCut) {
  NoProxyEnvironment env;
  LoopbackServer server;
  // 32 KiB a second would take 16 s for the body; the bound wants 1 MiB a second.
  server.serve_blob("/drip", std::string(512 * 1024, 'd'));
  server.set_rate_limit(32 * 1024);
  HttpClientOptions o;
  o.stall_timeout = std::chrono::seconds(1);
  // Bytes keep arriving here, unlike in a silent transfer, so it is the rate and not the silence
  // that must trigger the bound.
  o.stall_min_rate = 1 << 20;
  HttpClient client(o);
  Fetched f = fetch(client, server.url("/drip"));
  ASSERT_FALSE(f.result.ok());
  EXPECT_EQ(f.result.error().kind, HttpErrorKind::kTimeout);
  // Fewer bytes than the full 512 KiB show that the transfer was cut and did not merely finish
  // late.
  EXPECT_LT(f.body.size(), 512u * 1024);
}

// Feeds the choice from a map instead of the real environment, so the cases depend on neither the
// machine nor each other.
TEST(ProxyFromEnvironment, FirstValidAddressInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> proxy;
  };
  // In the case of invalid values, the first has no host, the second a scheme that is not on the
  // list, the third an unclosed bracket and the fourth a port above 65535. The fifth is therefore
  // chosen. Results come back trimmed but otherwise as written, so an address without a scheme
  // gets none added.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"ALL_PROXY first",
       {{"ALL_PROXY", "http://a:1"}, {"all_proxy", "http://b:2"}, {"http_proxy", "http://c:3"}},
       "http://a:1"},
      {"lower case after upper",
       {{"all_proxy", "http://b:2"}, {"HTTPS_PROXY", "http://c:3"}},
       "http://b:2"},
      {"empty and blank values are skipped",
       {{"ALL_PROXY", ""}, {"all_proxy", "  "}, {"HTTPS_PROXY", "http://c:3"}},
       "http://c:3"},
      {"invalid values are skipped",
       {{"ALL_PROXY", "http://"},
        {"all_proxy", "ftp://f:21"},
        {"HTTPS_PROXY", "http://[::1"},
        {"https_proxy", "http://h:99999"},
        {"HTTP_PROXY", "socks5://s:1080"}},
       "socks5://s:1080"},
      {"no scheme counts as http", {{"https_proxy", "127.0.0.1:3128"}}, "127.0.0.1:3128"},
      {"last in order", {{"http_proxy", " http://p:8080 "}}, "http://p:8080"},
      {"https proxy", {{"HTTP_PROXY", "https://secure:443"}}, "https://secure:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing name gives no value while an empty one gives "", as with the real environment; the
    // choice must skip both.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_from_environment(lookup), c.proxy);
  }
}

// Checks the rule on the text alone; no case contacts a host.
TEST(PermittedEndpoint, HttpsAnywherePlainHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool permitted;
  };
  const Case cases[] = {
      {"https://reports.talvero.invalid/talvero-report/", true},
      {"HTTPS://example.org:8443/x", true},
      {"http://127.0.0.1:8080/talvero-report/", true},
      {"http://localhost:1/", true},
      {"http://[::1]:9/", true},
      {"http://example.org/", false},
      {"http://127.0.0.2/", false},
      {"http://127.0.0.1.example.org/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"", false},
      {"reports.talvero.invalid/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_permitted_endpoint(c.url), c.permitted) << c.url;
  }
}

// Checks with real requests that the chosen proxy reaches libcurl, and that ProxyPolicy::kNone
// keeps an upload away from proxies that are set.
TEST(ProxyFromEnvironment, DownloadsUseTheChosenProxyAndUploadsNone) {
  NoProxyEnvironment env;
  LoopbackServer origin;
  LoopbackServer chosen({.proxy = true});
  LoopbackServer later({.proxy = true});
  origin.serve_blob("/file", "from origin");
  origin.capture("/report/");
  ScopedEnv all("ALL_PROXY", "http://");  // not a valid address
  // Chosen although the address fetched is plain http: the order of the names decides, not the
  // scheme. libcurl's own rules would have taken http_proxy for it.
  ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(chosen.port()));
  ScopedEnv http("http_proxy", "http://127.0.0.1:" + std::to_string(later.port()));

  HttpClient downloads;
  Fetched f = fetch(downloads, origin.url("/file"));
  ASSERT_TRUE(f.result.ok()) << f.result.error().text();
  EXPECT_EQ(f.body, "proxied");
  ASSERT_EQ(chosen.requests().size(), 1u);
  // A proxy receives the full address in the request line, where an origin server gets just the
  // path.
  EXPECT_EQ(chosen.requests()[0].path, origin.url("/file"));
  EXPECT_EQ(later.requests().size(), 0u);
  // The origin saw nothing, so the body came from the proxy and not over a direct connection.
  EXPECT_EQ(origin.count("/file"), 0);

  // ALL_PROXY is now valid and first in the order, so an upload that read the environment would go
  // to `later`. With kNone the client gives libcurl an empty proxy text, which also stops it from
  // reading the variables itself.
  ScopedEnv valid_all("ALL_PROXY", "http://127.0.0.1:" + std::to_string(later.port()));
  HttpClient uploads({.proxy = ProxyPolicy::kNone});
  auto r = uploads.put(origin.url("/report/r.json"), {"Content-Type", "application/json"}, "{}");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(origin.captured().size(), 1u);
  // Still the one request from the download; the upload added none to either proxy.
  EXPECT_EQ(chosen.requests().size(), 1u);
  EXPECT_EQ(later.requests().size(), 0u);
}

}  // namespace
}  // namespace talvero::platform
