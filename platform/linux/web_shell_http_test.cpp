/*
 * Passes request heads as plain strings to parse_head and checks the status and the HttpRequest it
 * fills, then compares the exact text that serialize_response makes of a response, all without a
 * socket.
 */
#include "web_shell_http.h"

#include <gtest/gtest.h>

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
  // In the query %2B decodes to a plus while a bare plus becomes a space, so a%2Bb+c reads as "a+b
  // c".
  EXPECT_EQ(r.query_param("token"), "a+b c");
  EXPECT_EQ(r.query_param("other"), std::nullopt);
  EXPECT_EQ(r.single_header("x-talvero-token"), "abc");
  EXPECT_TRUE(r.keep_alive);
}

TEST(HttpHead, RepeatedHeadersHaveNoSingleValue) {
  HttpRequest r;
  ASSERT_EQ(parse_head("GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\nConnection: close\r\n\r\n", r),
            ReadStatus::kRequest);
  // Header names match in any case, so Host and host are one header given twice. Neither value is
  // picked; has_header still finds it.
  EXPECT_EQ(r.single_header("host"), std::nullopt);
  EXPECT_TRUE(r.has_header("host"));
  EXPECT_FALSE(r.keep_alive);
}

TEST(HttpHead, MalformedHeadsAreBadRequests) {
  for (const char* head :
       {"GET / HTTP/2\r\n\r\n", "GET noslash HTTP/1.1\r\n\r\n", "GET /%zz HTTP/1.1\r\n\r\n",
        "GET /%2 HTTP/1.1\r\n\r\n", "GET /a%00b HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nno colon\r\n\r\n", "G(T / HTTP/1.1\r\n\r\n", "GET\r\n\r\n"}) {
    HttpRequest r;
    EXPECT_EQ(parse_head(head, r), ReadStatus::kBadRequest) << head;
  }
}

TEST(HttpResponse, CarriesLengthAndConnection) {
  HttpResponse r{404, {{"Content-Type", "text/plain"}}, "not found"};
  // The length is counted from the body: "not found" has 9 bytes.
  EXPECT_EQ(serialize_response(r, false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
}

}  // namespace
}  // namespace talvero::platform::shell::web
