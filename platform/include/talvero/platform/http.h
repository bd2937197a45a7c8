// The HTTP(S) client of the installer, the reports, the diagnostics upload and the update check.
//
// A client carries its settings (time limits, proxy policy, trust store); its requests may run
// on several threads at once, each thread with its own connection, so eight download workers
// get eight connections. Every address, the first and each redirect's, must be a permitted
// endpoint (below), and a redirect never leaves https for http; a GET follows up to 5
// redirects, a PUT none (its body goes to the address it was given or nowhere). The final
// response's status and headers come first, then its body block by block; only a 2xx status is
// success: any other is an error and its body is not read. Backend: libcurl (linux/http_curl.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvero/common/result.h"

namespace talvero::platform {

enum class HttpErrorKind {
  kConnect,
  kTls,
  kTimeout,
  kStatus,
  kAborted,
  kRefused,  // an address (the first or a redirect's) that breaks the endpoint rule
  kOther
};

// A failed request. `text()` starts with "http " and the kind ("http timeout: ...",
// "http status 404: <url>", "http connect: ..."), words the installer's user messages key on.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kOther;
  int status = 0;  // the response's status for kStatus, else 0
  std::string message;

  std::string text() const { return message; }
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// The final response's head (the heads of followed redirects are not kept).
struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // in the order received

  // The first header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
};

enum class ProxyPolicy {
  // The first valid address among ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY,
  // http_proxy, read at each request; none when no variable holds one.
  kFromEnvironment,
  // Never a proxy, whatever the environment says.
  kNone,
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // The whole exchange, from connecting to the end of the body; none: no limit.
  std::optional<std::chrono::milliseconds> timeout{};
  // A transfer slower than `stall_min_rate` bytes a second over this long fails as a time-out;
  // none: no bound.
  std::optional<std::chrono::seconds> stall_timeout{};
  uint64_t stall_min_rate = 1;
  ProxyPolicy proxy = ProxyPolicy::kFromEnvironment;
  // A PEM file of the certificates to trust in place of the system's (tests only).
  std::string ca_file{};
};

// Receives a GET's response. `on_response` sees the final head first; returning false ends the
// request there, successfully, without reading the body. `on_block` then gets the body in
// blocks; returning false aborts the request (kAborted). Without `on_block` the body is not read.
struct HttpBodyHandler {
  std::function<bool(const HttpResponse&)> on_response;
  std::function<bool(std::string_view block)> on_block;
};

// The proxy that kFromEnvironment picks from `lookup` (an environment reader); exposed for tests.
std::optional<std::string> proxy_from_environment(
    const std::function<std::optional<std::string>(const char* name)>& lookup);

// Whether a configured endpoint may be used: an https address with a host, or plain http to a
// loopback host only (127.0.0.1, ::1, localhost), which is what tests point the program at.
bool is_permitted_endpoint(const std::string& url);

// Prepares the HTTP library; call once before the program's threads start. Clients call it
// themselves too, once, so a test needs no set-up.
void http_global_init();

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A GET with the given extra headers (the installer sends at most Range).
  Result<HttpResponse, HttpError> get(const std::string& url,
                                      const std::vector<HttpHeader>& headers,
                                      const HttpBodyHandler& handler);
  // A PUT of `body` with one header (Content-Type); the response's body is not read.
  Result<HttpResponse, HttpError> put(const std::string& url, const HttpHeader& header,
                                      std::string_view body);

 private:
  struct Handles;
  HttpClientOptions options_;
  std::unique_ptr<Handles> handles_;
};

}  // namespace talvero::platform
