// HttpClient on libcurl: one easy handle per client and thread (no share handle), so a
// thread's requests reuse its own connection and parallel workers each get theirs.
#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "talvero/common/text.h"
#include "talvero/platform/http.h"

namespace talvero::platform {

namespace {

constexpr long kMaxRedirects = 5;

// Cuts blanks from both ends, but line ends only from the back, where a header line carries its CR
// LF. A line of nothing but CR LF becomes empty, which on_header takes as the end of a head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_valid_proxy(const std::string& value) {
  std::string_view v = trim(value);
  if (v.empty()) return false;
  std::string url(v);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  CURLU* u = curl_url();
  if (!u) return false;
  // The flag lets schemes through that this libcurl does not support, so the list below decides,
  // not the library's build.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  if (ok) ok = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  if (ok) ok = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) {
    std::string s = text::ascii_lower(scheme);
    ok = s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" ||
         s == "socks5h";
  }
  // curl_free accepts null, so one clean-up serves each way out, including a failed parse.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

// State of one request, shared with libcurl's callbacks.
struct Exchange {
  const std::string* url = nullptr;
  const HttpBodyHandler* handler = nullptr;
  // Holds the head being received; on_header empties it at each new status line.
  HttpResponse response;
  bool head_done = false;  // the final head was seen
  // Set when on_header ends the transfer on purpose after a good head. libcurl then reports a
  // write error, which perform must not take for a failure.
  bool stopped_after_head = false;
  bool aborted_by_block = false;
  bool status_failed = false;
  bool follow = false;                     // a redirect's head ends the exchange for the next hop
  std::optional<std::string> redirect_to;  // its Location
  // A view, so the caller's bytes must stay alive until the transfer ends; on_read shortens it
  // from the front.
  std::string_view upload;                 // PUT body still to send
};

// A redirect that a GET follows (to its next hop, after the endpoint rule).
bool is_redirect(const HttpResponse& r) {
  switch (r.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      // Without a Location there is nowhere to go, so such an answer falls through to the status
      // check and fails there.
      return r.header("location").has_value();
    default:
      return false;
  }
}

// libcurl calls this once for each header line. Returning n goes on; returning 0 aborts the
// transfer, and a field of the exchange is set first so that perform can tell why.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (a redirect's, or an interim one): forget the previous head entirely, so a
    // redirect's Content-Length is never taken for the file's.
    ex->response = HttpResponse{};
    // Reads the digits after the first space: "HTTP/1.1 206 Partial Content" gives 206. Without
    // digits the status stays 0, which the check at the end of the head treats like an interim
    // answer.
    size_t sp = line.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    ex->response.status = status;
    return n;
  }
  std::string_view t = trim(line);
  if (!t.empty()) {
    size_t colon = t.find(':');
    // A line without a name before its colon is dropped rather than failing the request. Only the
    // first colon splits, so a value may hold colons itself, as an address with a port does.
    if (colon != std::string_view::npos && colon > 0) {
      ex->response.headers.push_back(
          {std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1)))});
    }
    return n;
  }
  // End of a head.
  const HttpResponse& r = ex->response;
  // A 1xx head is followed by another one, so it decides nothing. Once the final head was seen, a
  // later blank line, such as one after trailers, must not call on_response again.
  if (r.status < 200 || ex->head_done) return n;
  // Must come before the status check, which would turn the redirect into an error. An upload
  // leaves `follow` false and so gets that error.
  if (ex->follow && is_redirect(r)) {
    ex->redirect_to = r.header("location");
    return 0;
  }
  ex->head_done = true;
  if (r.status < 200 || r.status >= 300) {
    ex->status_failed = true;
    return 0;
  }
  // The handler sees only a final 2xx head. Without an on_response the transfer goes on to the
  // body.
  if (ex->handler && ex->handler->on_response && !ex->handler->on_response(r)) {
    ex->stopped_after_head = true;
    return 0;
  }
  // Nobody wants the body, so the transfer ends here with success. An upload has no handler and
  // takes this way too: its result is decided by the head.
  if (!ex->handler || !ex->handler->on_block) {
    ex->stopped_after_head = true;
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->head_done) return n;  // a body libcurl passes for a response we do not keep
  if (!ex->handler || !ex->handler->on_block) return 0;
  // The view points into libcurl's buffer and is valid only during this call; a handler that needs
  // the bytes later must copy them.
  if (!ex->handler->on_block(std::string_view(data, n))) {
    ex->aborted_by_block = true;
    return 0;
  }
  return n;
}

// Hands out the next piece of the upload. Once the body is used up n is 0, which libcurl reads as
// the end of the data.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = std::min(size * count, ex->upload.size());
  std::copy_n(ex->upload.data(), n, buffer);
  ex->upload.remove_prefix(n);
  return n;
}

// For failures without an HTTP status, which is left at 0. The word gives the text its fixed
// start: "timeout" becomes "http timeout: " and the detail.
HttpError make_error(HttpErrorKind kind, std::string_view word, std::string detail) {
  return HttpError{kind, 0, "http " + std::string(word) + ": " + detail};
}

HttpError curl_error(CURLcode code, const char* error_buffer) {
  // The buffer holds the more exact text, but libcurl does not fill it for every failure; the
  // general text for the code stands in then.
  std::string detail = error_buffer && *error_buffer ? error_buffer : curl_easy_strerror(code);
  // Sorts libcurl's codes into the kinds callers tell apart. A stalled transfer ends with the same
  // code as one past its time limit, so both become kTimeout. A connection lost in mid-body falls
  // to the default.
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(HttpErrorKind::kConnect, "connect", detail);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(HttpErrorKind::kTimeout, "timeout", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return make_error(HttpErrorKind::kTls, "tls", detail);
    default:
      return make_error(HttpErrorKind::kOther, "transfer", detail);
  }
}

std::optional<std::string> getenv_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Compares names without regard to ASCII case and returns a copy of the first match, so a header
// that is repeated yields its earliest value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = text::ascii_lower(name);
  for (const auto& h : headers) {
    if (text::ascii_lower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

// The first valid value in the order of kNames wins, whatever the scheme of the address to be
// fetched. Invalid values are passed over, so a broken ALL_PROXY does not hide a good HTTPS_PROXY.
std::optional<std::string> proxy_from_environment(
    const std::function<std::optional<std::string>(const char* name)>& lookup) {
  static constexpr const char* kNames[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                           "https_proxy", "HTTP_PROXY", "http_proxy"};
  for (const char* name : kNames) {
    std::optional<std::string> value = lookup(name);
    if (value && is_valid_proxy(*value)) return std::string(trim(*value));
  }
  return std::nullopt;
}

// Permits https to any host, and plain http only to three exact loopback names. No default scheme
// is asked for, so an address without one does not parse and is refused.
bool is_permitted_endpoint(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
  if (ok) {
    std::string s = text::ascii_lower(scheme);
    std::string h = text::ascii_lower(host);
    ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost"));
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

void http_global_init() {
  // The flag makes several clients, even on different threads, share one initialisation; later
  // callers wait until the first has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the easy handles. An entry stays until the client is destroyed, even if its thread has
// ended, so no request may be running when the destructor frees them.
struct HttpClient::Handles {
  std::mutex mu;
  std::map<std::thread::id, CURL*> by_thread;

  ~Handles() {
    for (auto& [id, h] : by_thread) curl_easy_cleanup(h);
  }

  // This thread's handle, reset to no options but keeping its live connection.
  CURL* for_this_thread() {
    // The lock covers the map, not the transfer. Requests can then run side by side, since a
    // handle is only ever given to the thread it is filed under.
    std::lock_guard lock(mu);
    CURL*& h = by_thread[std::this_thread::get_id()];
    if (h) {
      curl_easy_reset(h);
    } else {
      // May return null. The null is stored and reported by perform, and the thread's next request
      // tries again.
      h = curl_easy_init();
    }
    return h;
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), handles_(std::make_unique<Handles>()) {
  http_global_init();
}

// Defined here because the unique_ptr needs the complete Handles type to delete it.
HttpClient::~HttpClient() = default;

namespace {

// `time_left`: what remains of the request's time limit for this exchange (none: no limit).
Result<HttpResponse, HttpError> perform(CURL* h, const HttpClientOptions& options,
                                        const std::string& url,
                                        const std::vector<HttpHeader>& headers, Exchange& ex,
                                        std::optional<std::chrono::milliseconds> time_left) {
  if (!h) return err(make_error(HttpErrorKind::kOther, "transfer", "no transfer handle"));
  // Starts empty so that curl_error can tell whether libcurl wrote anything into it.
  char error_buffer[CURL_ERROR_SIZE] = {0};
  ex.url = &url;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Threads: no signals for time-outs (the program ignores SIGPIPE itself).
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop in `get`, each hop checked like the first address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // libcurl reads 0 as no limit at all, so a remainder below one millisecond is raised to 1.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   time_left ? static_cast<long>(std::max<int64_t>(1, time_left->count())) : 0L);
  // libcurl gives up when the speed stays below the rate for this many seconds. Either value at 0
  // would switch the check off, hence the floor of 1 for both.
  if (options.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::max<uint64_t>(1, options.stall_min_rate)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<int64_t>(1, options.stall_timeout->count())));
  }
  // libcurl's own proxy order differs from ours, so the choice is always set explicitly; the
  // empty text turns every proxy off.
  std::string proxy;
  if (options.proxy == ProxyPolicy::kFromEnvironment) {
    proxy = proxy_from_environment(getenv_value).value_or("");
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // When a proxy opens a tunnel, its own "200" answer would otherwise reach on_header and pass for
  // the final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  curl_slist* list = nullptr;
  for (const auto& header : headers) {
    // The list copies the text, so the temporary string may go at once. The list itself must live
    // until the transfer is over.
    list = curl_slist_append(list, (header.name + ": " + header.value).c_str());
  }
  // No "Expect: 100-continue" wait before a body.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(list);
  // The handle keeps pointers into this frame; drop them before it goes.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // The exchange is asked before libcurl's code: a stop made by a callback leaves a write error in
  // `code`, which would hide the real outcome. Only when no callback stopped the transfer does the
  // code count.
  if (ex.redirect_to) return ex.response;
  if (ex.status_failed) {
    return err(HttpError{HttpErrorKind::kStatus, ex.response.status,
                         "http status " + std::to_string(ex.response.status) + ": " + url});
  }
  if (ex.aborted_by_block) {
    return err(make_error(HttpErrorKind::kAborted, "aborted", url));
  }
  if (ex.stopped_after_head) return ex.response;
  if (code != CURLE_OK) return err(curl_error(code, error_buffer));
  if (!ex.head_done) {
    return err(make_error(HttpErrorKind::kOther, "transfer", "no final response from " + url));
  }
  return ex.response;
}

// Where a redirect's Location points, read relative to the address that gave it.
std::optional<std::string> resolve_location(const std::string& from, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> resolved;
  char* joined = nullptr;
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK) {
    resolved = joined;
  }
  curl_free(joined);
  curl_url_cleanup(u);
  return resolved;
}

bool has_scheme(const std::string& url, std::string_view scheme) {
  return text::ascii_lower(url.substr(0, scheme.size() + 1)) == std::string(scheme) + ":";
}

// Every address of a request, the first and each redirect's, passes the endpoint rule, and a
// redirect never leaves https for plain http.
std::optional<HttpError> refused_address(const std::string& url,
                                         const std::optional<std::string>& from) {
  bool downgrade = from && has_scheme(*from, "https") && has_scheme(url, "http");
  if (is_permitted_endpoint(url) && !downgrade) return std::nullopt;
  std::string why = fmt::format("{} is no permitted address", url);
  if (from) why += fmt::format(" (redirected from {})", *from);
  return make_error(HttpErrorKind::kRefused, "refused", why);
}

}  // namespace

Result<HttpResponse, HttpError> HttpClient::get(const std::string& url,
                                                const std::vector<HttpHeader>& headers,
                                                const HttpBodyHandler& handler) {
  CURL* h = handles_->for_this_thread();
  std::string at = url;
  std::optional<std::string> from;
  // One time limit for the request, whatever number of hops it takes.
  const auto started = std::chrono::steady_clock::now();
  for (long hop = 0;; ++hop) {
    if (auto refused = refused_address(at, from)) return err(*refused);
    std::optional<std::chrono::milliseconds> time_left;
    if (options_.timeout) {
      // With a limit of 1000 ms and hops of 400 ms each, the exchanges get about 1000, 600 and 200
      // ms, so the third times out.
      time_left = *options_.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started);
      if (time_left->count() <= 0) {
        return err(make_error(HttpErrorKind::kTimeout, "timeout",
                              fmt::format("the time limit passed on the way to {}", at)));
      }
    }
    // A new exchange for each hop, or the last hop's redirect_to would make a final answer look
    // like another redirect.
    Exchange ex;
    ex.handler = &handler;
    ex.follow = true;
    if (h) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    auto result = perform(h, options_, at, headers, ex, time_left);
    if (!ex.redirect_to) return result;
    // Hops count from 0, so hop 5 is the sixth request, made after five redirects. If its answer
    // redirects again, the chain ends here.
    if (hop == kMaxRedirects) {
      return err(make_error(HttpErrorKind::kOther, "transfer",
                            fmt::format("more than {} redirects from {}", kMaxRedirects, url)));
    }
    auto next = resolve_location(at, *ex.redirect_to);
    if (!next) {
      return err(make_error(HttpErrorKind::kRefused, "refused",
                            fmt::format("unreadable redirect from {}", at)));
    }
    // The old address must move to `from` before it is overwritten; the next pass needs it for the
    // downgrade test and the error text.
    from = std::move(at);
    at = std::move(*next);
  }
}

Result<HttpResponse, HttpError> HttpClient::put(const std::string& url, const HttpHeader& header,
                                                std::string_view body) {
  CURL* h = handles_->for_this_thread();
  Exchange ex;
  ex.upload = body;
  if (h) {
    // UPLOAD turns the request into a PUT, and the size lets libcurl send a Content-Length. These
    // options last until the handle is reset for this thread's next request.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  }
  // Setting options contacts nobody, so the address is still checked before anything is sent.
  if (auto refused = refused_address(url, std::nullopt)) return err(*refused);
  return perform(h, options_, url, {header}, ex, options_.timeout);
}

}  // namespace talvero::platform
