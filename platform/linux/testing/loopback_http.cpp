/*
 * Speaks just enough HTTP/1.1 over a blocking loopback socket to test a server from outside. Both
 * clients build their request with the same helper and gather bytes in a buffer until the head is
 * complete. HttpClient then cuts one answer of known length out of the buffer and keeps the
 * connection, while EventStream leaves the rest there and takes events from it one by one. Neither
 * class locks, so an object belongs to one thread at a time.
 */
#include "testing/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "shell/web_shell_http.h"
#include "talvero/common/json.h"
#include "talvero/common/text.h"

namespace talvero::testing {

namespace {

// send may take just a part, so it repeats from where it stopped. MSG_NOSIGNAL turns a closed peer
// into an error return; otherwise SIGPIPE would end the test process.
bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads more into buffer within the timeout; false on end, error or time-out.
bool read_more(int fd, std::string& buffer, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Headers go out in the given order and duplicates stay, which lets a test send the same one
// twice. An empty Host counts as given and suppresses the default.
std::string request_text(const std::string& method, const std::string& path, std::uint16_t port,
                         const Headers& headers, const std::string& body) {
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [n, v] : headers) {
    if (text::ascii_lower(n) == "host") has_host = true;
    out += n + ": " + v + "\r\n";
  }
  if (!has_host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A POST without a body still says Content-Length: 0, so the server knows that nothing follows.
  if (!body.empty() || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n" + body;
  return out;
}

// Parses the status line and headers at the front of buffer; returns the head's length.
std::size_t parse_head(const std::string& buffer, HttpReply& reply) {
  std::size_t end = buffer.find("\r\n\r\n");
  // 0 means the head is not complete yet. A complete one is at least four bytes long, so the two
  // cannot be confused.
  if (end == std::string::npos) return 0;
  std::istringstream in(buffer.substr(0, end));
  std::string line;
  std::getline(in, line);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, hence at least 12
  // characters.
  if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are lowered for lookup, and a repeated header keeps its last value.
    reply.headers[text::ascii_lower(line.substr(0, colon))] = value;
  }
  return end + 4;
}

}  // namespace

HttpClient::HttpClient(std::uint16_t port) : port_(port) {}
HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::connect() {
  if (fd_ >= 0) return true;
  // Bytes left from a closed connection must not be taken for the start of the next answer.
  buffer_.clear();
  fd_ = platform::shell::web::connect_loopback(port_);
  return fd_ >= 0;
}

std::optional<HttpReply> HttpClient::request(const std::string& method, const std::string& path,
                                             const Headers& headers, const std::string& body) {
  // Closing here makes the next request connect anew and not read the remains of a broken answer.
  auto fail = [&]() -> std::optional<HttpReply> {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  };
  if (!connect()) return std::nullopt;
  if (!send_all(fd_, request_text(method, path, port_, headers, body))) return fail();
  HttpReply reply;
  std::size_t head = 0;
  // A read may bring part of the body along with the head, so the body is counted from offset head
  // in the same buffer.
  while ((head = parse_head(buffer_, reply)) == 0) {
    if (!read_more(fd_, buffer_, 30000)) return fail();
  }
  // An answer without Content-Length is taken to have an empty body.
  std::size_t length = 0;
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) {
    length = std::stoul(it->second);
  }
  while (buffer_.size() < head + length) {
    if (!read_more(fd_, buffer_, 30000)) return fail();
  }
  reply.body = buffer_.substr(head, length);
  // Removes exactly this answer; bytes behind it stay for the next request.
  buffer_.erase(0, head + length);
  if (auto it = reply.headers.find("connection");
      it != reply.headers.end() && it->second == "close") {
    ::close(fd_);
    fd_ = -1;
  }
  return reply;
}

// A failed connect, send or read leaves status_ at 0, so callers check status() before waiting for
// events.
EventStream::EventStream(std::uint16_t port, const std::string& path, const Headers& headers) {
  fd_ = platform::shell::web::connect_loopback(port);
  if (fd_ < 0 || !send_all(fd_, request_text("GET", path, port, headers, ""))) return;
  HttpReply reply;
  std::size_t head = 0;
  while ((head = parse_head(buffer_, reply)) == 0) {
    if (!read_more(fd_, buffer_, 10000)) return;
  }
  status_ = reply.status;
  // Drops the head and keeps what follows, since the first events may have come in the same read.
  buffer_.erase(0, head);
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> EventStream::next(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  // One deadline for the whole call: blocks that carry no data, such as keep-alive comments, do
  // not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end;
    // A blank line ends an event. From "data: {}\n\n" the caller gets "{}"; a block that starts
    // otherwise is dropped and the search goes on.
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (block.rfind("data: ", 0) == 0) return block.substr(6);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(fd_, buffer_, static_cast<int>(left.count()))) {
      return std::nullopt;
    }
  }
}

// A missing file reads as empty text, which is not valid JSON, so it gives nullopt like a damaged
// one.
std::optional<WebShellFile> read_web_shell_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto json = parse_json_strict(ss.str());
  if (!json || !json->is_object()) return std::nullopt;
  // A missing key, a wrong type or a port that is no number throws, and all of these end as
  // nullopt.
  try {
    WebShellFile f;
    std::string url = json->at("url").get<std::string>();
    f.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    f.token = json->at("token").get<std::string>();
    f.pid = json->at("pid").get<long>();
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace talvero::testing
