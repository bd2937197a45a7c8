// The web shell's HTTP/1.1: reading one request from a socket, and writing responses.
//
// Requests are bounded (16 KiB of head, 8 MiB of body by Content-Length); chunked request
// bodies are not accepted. Header names are kept in lower case. Internal to the web shell.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvero::platform::shell::web {

inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kMaxBody = 8 * 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keep_alive = true;

  // The value of a header given exactly once; nullopt when absent or repeated.
  std::optional<std::string> single_header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // A query parameter, percent-decoded ("+" is a blank).
  std::optional<std::string> query_param(std::string_view name) const;
};

enum class ReadStatus { kRequest, kClosed, kBadRequest, kTooLarge, kNotImplemented, kTimedOut };

// How long a connection may wait between requests, and how long a whole request may take from
// its first byte. The second is one deadline, not renewed by each byte, so a peer that trickles
// bytes cannot hold its connection.
struct ReadLimits {
  std::chrono::milliseconds idle{120'000};
  std::chrono::milliseconds request{5'000};
};

// Reads the next request on `fd`; `buffer` carries bytes already read past the last request.
// kClosed when the peer ended (or stayed idle past the limit) between requests, kTimedOut when
// a started request did not complete in time.
ReadStatus read_request(int fd, std::string& buffer, HttpRequest& out, ReadLimits limits = {});

// The same over any byte source (a TLS session, for example): `read_some` fills up to `size`
// bytes and returns how many, or 0 at the end of the stream, on error or time-out. A body above
// `max_body` is refused (the test server's uploads are larger than any bridge call).
using ReadSome = std::function<std::size_t(char* data, std::size_t size)>;
ReadStatus read_request(const ReadSome& read_some, std::string& buffer, HttpRequest& out,
                        std::size_t max_body = kMaxBody);

// Parses a complete head ("GET / HTTP/1.1\r\nHost: x\r\n\r\n" without the body).
ReadStatus parse_head(std::string_view head, HttpRequest& out);

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string serialize_response(const HttpResponse& r, bool keep_alive);
// The status line and headers of a response whose body of `content_length` bytes follows.
std::string serialize_head(int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::size_t content_length, bool keep_alive);
// Writes everything or fails (peer gone, time-out).
bool write_all(int fd, std::string_view data);
// For a connection whose request was answered without reading its body (413, for one): stops
// sending, then reads and drops what the peer still sends, until it closes or `limit` has
// passed. Closing with unread bytes would reset the connection, and the peer would lose the
// answer. The caller closes the descriptor.
void drain_before_close(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
// A connection to 127.0.0.1:port without Nagle's delay; -1 on failure.
int connect_loopback(std::uint16_t port);

}  // namespace talvero::platform::shell::web
