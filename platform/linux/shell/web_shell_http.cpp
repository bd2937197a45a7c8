/*
 * Reads HTTP/1.x requests from a socket or another byte source and writes responses. Both
 * read_request overloads wrap their source in a callback that appends to the caller's buffer, and
 * share read_request_with, which collects the head, has parse_head split it and then takes the
 * body by its Content-Length. Bytes past the body stay in the buffer, so the caller must pass the
 * same one for the next request on that connection. Outgoing heads are built by serialize_head,
 * and write_all sends bytes until all are out or the socket fails.
 */
#include "web_shell_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "talvero/common/text.h"

namespace talvero::platform::shell::web {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters HTTP allows in a method or header name; blanks and colons are not among them.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    // A status without an entry still gets a phrase: 418 gives "HTTP/1.1 418 Status".
    default:
      return "Status";
  }
}

}  // namespace

// Gives nullopt for a bad or cut-off escape. Decoding is a single pass, so "%2541" becomes "%41"
// and not "A".
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow. In "/%2" the % is at 1 and the size is 3, so 3 >= 3 refuses it
      // before s[i + 2] is read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> HttpRequest::single_header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    // parse_head stores names in lower case and the comparison is exact, so the name asked for
    // must be lower case too.
    if (n != name) continue;
    // A second occurrence is refused even if its value is the same.
    if (found) return std::nullopt;
    found = v;
  }
  return found;
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return true;
  }
  return false;
}

// Splits the raw query on & and = before decoding, so an encoded %26 or %3D stays part of its
// value. The first pair whose key matches decides: without = it gives an empty string, with a bad
// escape in the value nullopt, and later duplicates are not looked at.
std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Needs CRLF line ends throughout. After kBadRequest the output may be partly filled, so its
// fields count only with kRequest.
ReadStatus parse_head(std::string_view head, HttpRequest& out) {
  out = HttpRequest{};
  std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return ReadStatus::kBadRequest;
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  // With a single blank, as in "GET /", both searches find the same position and the version is
  // missing.
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadStatus::kBadRequest;
  out.method = std::string(line.substr(0, sp1));
  for (char c : out.method) {
    if (!is_token_char(c)) return ReadStatus::kBadRequest;
  }
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return ReadStatus::kBadRequest;
  if (target.empty() || target.front() != '/') return ReadStatus::kBadRequest;
  std::size_t q = target.find('?');
  // The query is cut off before decoding, so an encoded %3F stays in the path instead of starting
  // a query.
  auto path = percent_decode(target.substr(0, q), false);
  // %00 decodes to a NUL, at which code that takes C strings would end the path early.
  if (!path || path->find('\0') != std::string::npos) return ReadStatus::kBadRequest;
  out.path = std::move(*path);
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not; a Connection header can
  // override this below.
  out.keep_alive = version == "HTTP/1.1";

  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return ReadStatus::kBadRequest;
    std::string_view h = rest.substr(0, end);
    rest = rest.substr(end + 2);
    if (h.empty()) break;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return ReadStatus::kBadRequest;
    std::string name = text::ascii_lower(h.substr(0, colon));
    // A blank is no token character, so "Host : x" and a folded line that starts with a blank both
    // fail here.
    for (char c : name) {
      if (!is_token_char(c)) return ReadStatus::kBadRequest;
    }
    out.headers.emplace_back(std::move(name), std::string(trim_ows(h.substr(colon + 1))));
  }
  // A repeated Connection header, or a list such as "keep-alive, upgrade", changes nothing and the
  // version's default stands.
  if (auto connection = out.single_header("connection")) {
    std::string c = text::ascii_lower(*connection);
    if (c == "close") out.keep_alive = false;
    if (c == "keep-alive") out.keep_alive = true;
  }
  return ReadStatus::kRequest;
}

namespace {

using Clock = std::chrono::steady_clock;

// kEnd covers a failed poll or recv as well as the end of the stream.
enum class Fill { kMore, kEnd, kTimedOut };

// Reads more bytes into `buffer` before `deadline`.
Fill fill(int fd, std::string& buffer, Clock::time_point deadline) {
  char chunk[16384];
  for (;;) {
    // Rounding up keeps the last fraction of a millisecond: 0.4 ms left waits 1 ms, where rounding
    // down would report a time-out too early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fill::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Fill::kEnd;
    if (ready == 0) return Fill::kTimedOut;
    // poll can report a socket readable that then has nothing to give. Without MSG_DONTWAIT recv
    // would block past the deadline; with it, EAGAIN leads back to poll with the time that is
    // left.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      return Fill::kMore;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return Fill::kEnd;
  }
}

// Brings more bytes into the buffer: nullopt when some came, else how the request ends
// (kClosed: the stream ended before the request's first byte).
using More = std::function<std::optional<ReadStatus>()>;

ReadStatus read_request_with(const More& more, std::string& buffer, HttpRequest& out,
                             std::size_t max_body) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so a head that never ends takes the buffer at most one chunk past
    // the limit.
    if (buffer.size() > kMaxHead) return ReadStatus::kTooLarge;
    if (auto ended = more()) return *ended;
  }
  // The closing blank line may have arrived in the read that crossed the limit, so the head's own
  // size is checked again. Body bytes already in the buffer do not count.
  if (head_end + 4 > kMaxHead) return ReadStatus::kTooLarge;
  ReadStatus parsed = parse_head(std::string_view(buffer).substr(0, head_end + 4), out);
  if (parsed != ReadStatus::kRequest) return parsed;
  buffer.erase(0, head_end + 4);

  // The end of such a body cannot be found by length, and its bytes would be taken for the next
  // request.
  if (out.has_header("transfer-encoding")) return ReadStatus::kNotImplemented;
  std::size_t length = 0;
  if (out.has_header("content-length")) {
    auto value = out.single_header("content-length");
    if (!value || value->empty()) return ReadStatus::kBadRequest;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    // from_chars accepts no sign for an unsigned type and stops at the first non-digit, so "-1"
    // and "2x" are refused, as is a number too large for size_t.
    if (ec != std::errc() || end != value->data() + value->size()) return ReadStatus::kBadRequest;
    if (length > max_body) return ReadStatus::kTooLarge;
  }
  while (buffer.size() < length) {
    // The head has already left the buffer, so the callback may find it empty and report kClosed.
    // In the middle of a body that is a broken request, not a quiet end.
    if (auto ended = more())
      return *ended == ReadStatus::kClosed ? ReadStatus::kBadRequest : *ended;
  }
  out.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return ReadStatus::kRequest;
}

}  // namespace

ReadStatus read_request(int fd, std::string& buffer, HttpRequest& out, ReadLimits limits) {
  std::optional<Clock::time_point> request_deadline;
  // Leftover bytes already begin the next request, so its deadline starts now and the idle limit
  // does not apply.
  if (!buffer.empty()) request_deadline = Clock::now() + limits.request;
  // Before the first byte the idle limit applies; from then on the request's own deadline.
  auto more = [&]() -> std::optional<ReadStatus> {
    bool started = request_deadline.has_value();
    Fill f = fill(fd, buffer, started ? *request_deadline : Clock::now() + limits.idle);
    if (f == Fill::kMore) {
      if (!started) request_deadline = Clock::now() + limits.request;
      return std::nullopt;
    }
    // With no byte received there is no request to answer, so a time-out or an error counts as a
    // close.
    if (!started) return ReadStatus::kClosed;
    return f == Fill::kTimedOut ? ReadStatus::kTimedOut : ReadStatus::kBadRequest;
  };
  return read_request_with(more, buffer, out, kMaxBody);
}

ReadStatus read_request(const ReadSome& read_some, std::string& buffer, HttpRequest& out,
                        std::size_t max_body) {
  auto more = [&]() -> std::optional<ReadStatus> {
    char chunk[16384];
    std::size_t n = read_some(chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, n);
      return std::nullopt;
    }
    return buffer.empty() ? ReadStatus::kClosed : ReadStatus::kBadRequest;
  };
  return read_request_with(more, buffer, out, max_body);
}

std::string serialize_head(int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::size_t content_length, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // These two lines are added here, so a caller that also puts them in its headers would send them
  // twice.
  out += "Content-Length: " + std::to_string(content_length) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string serialize_response(const HttpResponse& r, bool keep_alive) {
  return serialize_head(r.status, r.headers, r.body.size(), keep_alive) + r.body;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error instead of a SIGPIPE, which by default ends the
    // process. send may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void drain_before_close(int fd, std::chrono::milliseconds limit) {
  ::shutdown(fd, SHUT_WR);
  // One deadline covers the whole loop, so a peer that keeps sending cannot prolong it.
  const auto deadline = Clock::now() + limit;
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the peer has read the answer and closed
  }
}

int connect_loopback(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor from passing to programs the process starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes then go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace talvero::platform::shell::web
