// A small HTTP/1.1 client for tests and benchmarks of the web shell: requests on one kept-alive
// connection to 127.0.0.1, and a reader of server-sent events. It sends exactly the headers it
// is given, plus Host (unless given) and Content-Length.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvero::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // nullopt when the connection failed or closed without a full answer; the next request then
  // connects anew.
  std::optional<HttpReply> request(const std::string& method, const std::string& path,
                                   const Headers& headers = {}, const std::string& body = "");

 private:
  bool connect();
  std::uint16_t port_;
  int fd_ = -1;
  std::string buffer_;
};

// A GET that stays open and yields each event's `data:` text.
class EventStream {
 public:
  EventStream(std::uint16_t port, const std::string& path, const Headers& headers = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int status() const { return status_; }  // 0 when no answer came
  // The next event's data, or nullopt on time-out or end of stream.
  std::optional<std::string> next(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int status_ = 0;
  std::string buffer_;
};

// Parses the token file of the web shell: {"url", "token", "pid"}.
struct WebShellFile {
  std::uint16_t port = 0;
  std::string token;
  long pid = 0;
};
std::optional<WebShellFile> read_web_shell_file(const std::string& path);

}  // namespace talvero::testing
