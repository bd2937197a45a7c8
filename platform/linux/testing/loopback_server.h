// An in-process HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: the stand-in for every
// download, report and update host. It listens on port 0, keeps connections alive and serves
// each on its own thread. In TLS mode it makes a throwaway CA and a server certificate for
// IP:127.0.0.1 at start and writes the CA's PEM file for the client under test (`ca_file()`).
//
// Routes map a path (exactly, or by prefix) to a handler. Ready-made ones: blobs with
// Content-Length, ETag, byte ranges and If-Range; redirects; capture of uploads with a settable
// answer (a status, "never answer", or failing the first N). Every request is recorded and
// counted. Replies carry the faults a download must survive: a body cut or stalled after N
// bytes, a late head, no Content-Length (close-delimited or chunked), a lying Content-Length;
// a blob route's `fault` hook puts them on chosen requests.
//
// The server ignores SIGPIPE for the process, as the program does, so a client that hangs up
// mid-answer cannot kill a test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvero::testing {

struct LoopbackRequest {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::string query;                                         // raw
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view lower_name) const;
};

enum class BodyFraming {
  kLength,   // Content-Length
  kClose,    // no length: the body ends when the connection closes
  kChunked,  // Transfer-Encoding: chunked
};

struct LoopbackReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
  // The body from a file instead: `file_length` bytes from `file_offset`.
  std::optional<std::filesystem::path> file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;
  // Accept the request and never answer it (until the server stops).
  bool never_answer = false;
  // Send the head (with the full Content-Length) and only this many body bytes, then hang up.
  std::optional<std::uint64_t> drop_after;
  // Send the head and this many body bytes, then keep the connection open, silent, until the
  // server stops.
  std::optional<std::uint64_t> stall_after;
  // Wait this long before the head.
  std::chrono::milliseconds head_delay{0};
  BodyFraming framing = BodyFraming::kLength;
  // A Content-Length other than the body's (a lying server); the connection closes after it.
  std::optional<std::uint64_t> claimed_length;
  bool close = false;  // close the connection after this answer

  static LoopbackReply status_only(int status) {
    LoopbackReply r;
    r.status = status;
    return r;
  }
  static LoopbackReply with_body(int status, std::string body) {
    LoopbackReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static LoopbackReply hang() {
    LoopbackReply r;
    r.never_answer = true;
    return r;
  }
};

using LoopbackHandler = std::function<LoopbackReply(const LoopbackRequest&)>;

struct BlobOptions {
  bool accept_ranges = true;  // send "Accept-Ranges: <accept_ranges_value>"
  std::string accept_ranges_value = "bytes";
  bool honour_ranges = true;  // answer a Range with 206 (otherwise the whole blob, 200)
  std::string etag{};         // empty: one derived from the content
  // Answer a range with the bytes (and the Content-Range) of the range this far behind it: the
  // right length at the wrong place.
  std::uint64_t range_shift = 0;
  // Called with each request and its number on this route (from 1) to put a fault on the reply.
  std::function<void(const LoopbackRequest&, int number, LoopbackReply&)> fault{};
};

struct LoopbackServerOptions {
  bool tls = false;
  // A stand-in proxy: every request that reaches it is recorded (method, and the raw target as
  // `path`) and answered 200 "proxied"; nothing is forwarded, no route is used.
  bool proxy = false;
  // A forward proxy to this machine's loopback servers: an absolute-form request is passed on
  // (one per connection) and a CONNECT is spliced through, so TLS stays end to end. Each is
  // recorded like `proxy`'s; a target other than 127.0.0.1 gets 403.
  bool forward = false;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  // The throwaway CA's PEM file (TLS mode; empty otherwise).
  std::string ca_file() const { return ca_file_; }

  // A later route for the same path replaces the earlier one; exact routes win over prefixes,
  // longer prefixes over shorter ones. Unknown paths answer 404.
  void route(std::string path, LoopbackHandler handler);
  void route_prefix(std::string prefix, LoopbackHandler handler);

  // GET and HEAD of fixed bytes, or of a file read at each request.
  void serve_blob(std::string path, std::string bytes, BlobOptions options = {});
  void serve_file(std::string path, std::filesystem::path file, BlobOptions options = {});
  // A redirect to `location` (absolute, or a path on this server), with an optional body.
  void redirect(std::string path, std::string location, int status = 302, std::string body = "");

  // Captures every request under `prefix` and answers it with the capture status: a status
  // code, or kNeverAnswer. The first `fail_first` of them get 500 instead.
  static constexpr int kNeverAnswer = -1;
  void capture(std::string prefix, int status = 200, int fail_first = 0);
  void set_capture_status(int status);
  std::vector<LoopbackRequest> captured() const;

  // Per-connection bytes per second for every answer's body (0: unlimited), and a wait before
  // each answer's head that stands for the round trip. A throttled connection sends in 16 KiB
  // slices, each once the answer's time since its first byte has caught up with bytes / rate,
  // through a 64 KiB socket buffer that cannot swallow a burst.
  void set_rate_limit(std::uint64_t bytes_per_second,
                      std::chrono::milliseconds first_byte_latency = {});

  // Every request so far, in order of arrival; and the count for one path.
  std::vector<LoopbackRequest> requests() const;
  int count(std::string_view path) const;
  // The Range headers of the requests for one path, in order of arrival.
  std::vector<std::string> ranges(std::string_view path) const;
  int connections() const;

 private:
  struct Conn;
  struct Tls;
  void accept_loop();
  void serve(Conn& conn);
  void forward(Conn& conn);
  LoopbackReply dispatch(const LoopbackRequest& request);
  struct Pacer;
  bool send_reply(Conn& conn, const LoopbackReply& reply, bool head_only, bool keep_alive);
  bool send_body(Conn& conn, Pacer& pacer, std::string_view data, bool chunked);
  void wait_for_stop();

  LoopbackServerOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string ca_dir_;
  std::string ca_file_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, LoopbackHandler> exact_;
  std::map<std::string, LoopbackHandler> prefixes_;
  std::vector<LoopbackRequest> requests_;
  std::vector<LoopbackRequest> captured_;
  int capture_status_ = 200;
  int capture_failures_left_ = 0;
  std::uint64_t rate_limit_ = 0;
  std::chrono::milliseconds first_byte_latency_{0};
  int connections_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::thread accept_thread_;
};

}  // namespace talvero::testing
