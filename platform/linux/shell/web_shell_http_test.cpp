/*
 * Checks the parsing of request heads from strings, the reading of requests over a local socket
 * pair, and the exact bytes of a response. PeerSocket holds both ends of the pair: read_request
 * gets the server end, while the test writes to the other or closes it. The reading tests use
 * kShortLimits, so waits end after 300 ms.
 */
#include "web_shell_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace talvero::platform::shell::web {
namespace {

TEST(HttpHead, ParsesTheRequestLineHeadersAndQuery) {
  HttpRequest r;
  ASSERT_EQ(parse_head("GET /assets/a%20b.js?window=main&token=a%2Bb+c HTTP/1.1\r\n"
                       "Host: 127.0.0.1:9\r\nX-Talvero-Token:  abc \r\n\r\n",
                       r),
            ReadStatus::kRequest);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/assets/a b.js");
  EXPECT_EQ(r.query_param("window"), "main");
  EXPECT_EQ(r.query_param("token"), "a+b c");
  EXPECT_EQ(r.query_param("other"), std::nullopt);
  EXPECT_EQ(r.single_header("x-talvero-token"), "abc");
  EXPECT_TRUE(r.keep_alive);
}

TEST(HttpHead, RepeatedHeadersHaveNoSingleValue) {
  HttpRequest r;
  ASSERT_EQ(parse_head("GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\nConnection: close\r\n\r\n", r),
            ReadStatus::kRequest);
  EXPECT_EQ(r.single_header("host"), std::nullopt);
  EXPECT_TRUE(r.has_header("host"));
  EXPECT_FALSE(r.keep_alive);
}

TEST(HttpHead, MalformedHeadsAreBadRequests) {
  // The heads fail, in order, on the version, the leading slash, a non-hex escape, a cut-off
  // escape, a NUL, a header without a colon, a method character and the missing target.
  for (const char* head :
       {"GET / HTTP/2\r\n\r\n", "GET noslash HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
        "GET /%2 HTTP/1.1\r\n\r\n", "GET /a%00b HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nno colon\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n", "GET\r\n\r\n"}) {
    HttpRequest r;
    EXPECT_EQ(parse_head(head, r), ReadStatus::kBadRequest) << head;
  }
}

// A socket pair whose one end the test writes as the peer.
class PeerSocket {
 public:
  // EXPECT_EQ because the ASSERT macros return from the function, which googletest does not
  // support in a constructor.
  PeerSocket() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~PeerSocket() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int server() const { return fds_[0]; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer() {
    ::close(fds_[1]);
    // Keeps the destructor from closing the number again, which by then may belong to another
    // descriptor.
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

constexpr ReadLimits kShortLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};

TEST(HttpRead, AWholeRequestMustArriveWithinItsDeadlineWhateverTheBytesTrickle) {
  PeerSocket peer;
  std::thread trickle([&] {
    // These 35 bytes at 20 ms each take about 700 ms, and no blank line ends the head. A limit
    // renewed by each byte would run past the 600 ms checked below; the single 300 ms deadline
    // does not.
    for (char c : std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:9\r\n")) {
      peer.send(std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string buffer;
  HttpRequest r;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_request(peer.server(), buffer, r, kShortLimits), ReadStatus::kTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(600));
  // The thread uses the peer and must end before it is destroyed. The checks above are EXPECTs, so
  // a failure still reaches this join.
  trickle.join();
}

TEST(HttpRead, IdleAndClosedPeersEndTheConnectionBetweenRequests) {
  {
    PeerSocket idle;
    std::string buffer;
    HttpRequest r;
    EXPECT_EQ(read_request(idle.server(), buffer, r, kShortLimits), ReadStatus::kClosed);
  }
  PeerSocket peer;
  // Both requests go out in one write, so the first read can take in bytes of the second, which
  // the buffer must keep for the next call.
  peer.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
  std::string buffer;
  HttpRequest first, second, third;
  ASSERT_EQ(read_request(peer.server(), buffer, first, kShortLimits), ReadStatus::kRequest);
  EXPECT_EQ(first.path, "/a");
  ASSERT_EQ(read_request(peer.server(), buffer, second, kShortLimits), ReadStatus::kRequest);
  EXPECT_EQ(second.body, "ok");
  peer.close_peer();
  // The second body has left the buffer, so no request has begun and the end of the stream is
  // kClosed, not kBadRequest.
  EXPECT_EQ(read_request(peer.server(), buffer, third, kShortLimits), ReadStatus::kClosed);
}

TEST(HttpResponse, CarriesLengthAndConnection) {
  HttpResponse r{404, {{"Content-Type", "text/plain"}}, "not found"};
  EXPECT_EQ(serialize_response(r, false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
}

}  // namespace
}  // namespace talvero::platform::shell::web
