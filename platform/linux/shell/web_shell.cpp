/*
 * Serves the shell's pages, its command bridge and its event streams over HTTP on the loopback
 * address, with window records in place of native windows. WebBackend forwards to one shared
 * WebState, whose start binds the socket, writes the token file and starts the accept thread; that
 * gives an accepted connection its own detached thread. There a request is read, routed by handle
 * and answered from an asset, a window record or the host. Events go the other way, from
 * deliver_event through a Subscriber's queue to the thread of its stream. `mu` guards what these
 * threads share, and shutdown lets go of the host only when the connection threads have ended.
 */
#include "talvero/platform/web_shell.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "talvero/common/json.h"
#include "talvero/common/text.h"
#include "talvero/common/thread.h"
#include "talvero/platform/fd_write.h"
#include "talvero/platform/shell/task_loop.h"
#include "talvero/platform/shell/window_records.h"
#include "web_shell_bridge.h"
#include "web_shell_http.h"
#include "x11/x11_monitors.h"

namespace talvero::platform::shell {

using web::HttpRequest;
using web::HttpResponse;

namespace {

// Connections that wait for a request beyond this many make room by closing the one that has
// waited longest, so idle or trickling peers cannot keep the front end out.
constexpr int kMaxConnections = 64;
constexpr int kMaxDraining = 64;  // evicted connections whose threads are still ending
// The longest a quiet event stream sleeps before it looks whether its peer has hung up.
constexpr auto kPeerCheck = std::chrono::milliseconds(250);
constexpr std::size_t kMaxQueuedEvents = 4096;
constexpr auto kHeartbeat = std::chrono::seconds(15);

std::string errno_text(int e) { return std::strerror(e); }

HttpResponse text_response(int status, std::string body) {
  return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse json_text_response(std::string text) {
  return HttpResponse{
      200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(text)};
}

HttpResponse json_response(const Json& value) { return json_text_response(to_compact_json(value)); }

// A command's own failure travels in this envelope with status 200; the 4xx and 5xx answers are
// for requests that never reached a command.
Json ok_json(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error_json(Json error) { return Json{{"ok", false}, {"error", std::move(error)}}; }

Json state_json(const WindowState& s) {
  return Json{{"visible", s.visible},
              {"minimized", s.minimized},
              {"focused", s.focused},
              {"always_on_top", s.always_on_top},
              {"position", {{"x", s.position.x}, {"y", s.position.y}}},
              {"size", {{"width", s.size.width}, {"height", s.size.height}}}};
}

// One listening event stream.
struct Subscriber {
  std::string window;
  // Taken after WebState::mu where both are held (deliver_event, shutdown). The stream's thread
  // lets go of this one before it takes the other, so the order never turns round.
  std::mutex mu;
  std::condition_variable cv;
  // Whole event-stream records, each with its closing blank line, ready to be written as they are.
  std::deque<std::string> lines;
  // Set when the queue is full or the shell shuts down. The stream tests it before it takes a
  // batch, so lines still queued then are dropped.
  bool closed = false;
};

// Returns 64 hex digits for 32 random bytes, high half first (0xa7 gives "a7"), or an empty string
// on failure, which start turns into an error.
std::string random_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Writes the file with mode 0600 from the start, then renames it into place.
Status<std::string> write_private_file(const std::filesystem::path& target,
                                       const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return err("create " + target.parent_path().string() + ": " + ec.message());
  // The temporary file lies in the target's own directory, since a rename cannot cross file
  // systems; a reader then sees the old file or the complete new one.
  std::filesystem::path temp = target;
  temp += fmt::format(".{}.tmp", ::getpid());
  ::unlink(temp.c_str());
  // O_EXCL insists on creating the file itself, so no existing file or link is opened through this
  // name. A leftover of an earlier run with the same pid would make it fail, hence the unlink
  // before.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err("open " + temp.string() + ": " + errno_text(errno));
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600. The sync
  // comes before the rename, so that the final name does not point at unwritten content.
  bool ok = ::fchmod(fd, 0600) == 0 && platform::write_all(fd, content) && ::fsync(fd) == 0;
  // Kept now, because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    // The writes succeeded, so the failure was the rename's and errno belongs to it.
    if (ok) saved = errno;
    ::unlink(temp.c_str());
    return err("write " + target.string() + ": " + errno_text(saved));
  }
  return Unit{};
}

// Connection threads are detached and hold this through a shared_ptr, so it outlives the backend
// for as long as one of them still runs.
struct WebState {
  explicit WebState(WebShellOptions o)
      : options(std::move(o)),
        monitors(options.use_display),
        records([this] { return monitors.monitors(); },
                [this](const std::string& label, const WindowEvent& e) {
                  // A record may change on a connection's thread; posting takes the event to the
                  // loop's thread. The host is looked up when the task runs, so an event that
                  // comes after shutdown is dropped.
                  loop.post([this, label, e] {
                    if (BackendHost* h = current_host()) h->window_event(label, e);
                  });
                }) {}

  // The pointer is used after the lock is released. That works for connection threads because
  // shutdown clears it only once the last of them has given up its slot.
  BackendHost* current_host() {
    std::lock_guard lock(mu);
    return host;
  }

  WebShellOptions options;
  x11::MonitorSource monitors;
  TaskLoop loop;
  WindowRecords records;

  std::mutex mu;
  // Signalled when `busy` or `active` changes; shutdown waits on it for both to reach zero.
  std::condition_variable idle;
  BackendHost* host = nullptr;
  // Ids that may be clicked; unset until create_tray is called, and then a click on any id is an
  // unknown item.
  std::optional<std::set<std::string>> tray_items;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  // Open descriptors, kept so that shutdown can wake threads blocked in a read or a write.
  std::set<int> connections;
  std::map<int, std::chrono::steady_clock::time_point> waiting;  // fd -> waits for a request since
  // Connections that hold a slot, including evicted ones whose threads have not ended yet.
  int active = 0;
  int busy = 0;  // connections between reading a request and answering it

  // Set once and never cleared. Atomic, because the connection and accept threads read it without
  // `mu`.
  std::atomic<bool> stopping{false};
  bool started = false;
  int listen_fd = -1;
  // The port really bound. Like the token, script and policy below, it is written before the
  // accept thread starts and not changed afterwards, so it is read without a lock.
  std::uint16_t port = 0;
  std::string token;
  std::string bridge_js;
  std::string csp;
  std::shared_ptr<const AssetSource> assets;
  std::filesystem::path token_file;
  std::thread acceptor;

  // --- access -------------------------------------------------------------------------------

  bool own_host(std::string_view value) const {
    std::string h = text::ascii_lower(value);
    return h == fmt::format("127.0.0.1:{}", port) || h == fmt::format("localhost:{}", port);
  }

  bool own_origin(std::string_view origin) const {
    return origin == fmt::format("http://127.0.0.1:{}", port) ||
           origin == fmt::format("http://localhost:{}", port);
  }

  bool token_matches(const std::optional<std::string>& given) const {
    // An empty token, as before start, matches nothing. The sizes are compared first because
    // CRYPTO_memcmp reads the same length from both sides; its time does not tell where the first
    // difference lies.
    if (!given || token.empty() || given->size() != token.size()) return false;
    return CRYPTO_memcmp(given->data(), token.data(), token.size()) == 0;
  }

  // Host, Origin and token of a bridge request; any failure refuses it.
  bool admitted(const HttpRequest& r, const std::optional<std::string>& given_token) const {
    auto host_header = r.single_header("host");
    if (!host_header || !own_host(*host_header)) return false;
    // Browsers leave Origin out of some same-origin requests, such as a plain GET, so its absence
    // is accepted; once present it must be a single value that names this server.
    if (r.has_header("origin")) {
      auto origin = r.single_header("origin");
      if (!origin || !own_origin(*origin)) return false;
    }
    return token_matches(given_token);
  }

  // --- routes -------------------------------------------------------------------------------

  // Counts this connection as answering a request, or not; shutdown lets such answers finish.
  void set_busy(bool& mine, bool on) {
    // `mine` is the connection's own flag and makes repeated calls count once: a stream clears it
    // early, and the later clears in serve_connection then leave `busy` alone.
    if (mine == on) return;
    mine = on;
    std::lock_guard lock(mu);
    busy += on ? 1 : -1;
    idle.notify_all();
  }

  // Answers one request; false when the connection is to end.
  bool handle(int fd, const HttpRequest& r, bool& busy_flag) {
    // Once shutdown has begun, the answer also tells the peer that the connection ends.
    bool keep = r.keep_alive && !stopping;
    // Answered before the access check, since a script tag cannot send the token header.
    if (r.path == "/__talvero/bridge.js") {
      if (r.method != "GET") return respond(fd, text_response(405, "method not allowed"), keep);
      return respond(fd,
                     HttpResponse{200,
                                  {{"Content-Type", "text/javascript; charset=utf-8"},
                                   {"Cache-Control", "no-store"}},
                                  bridge_js},
                     keep);
    }
    if (r.path.rfind("/__talvero/", 0) == 0) {
      // A browser's EventSource cannot set headers, so the stream takes its token from the query;
      // the other bridge routes want it in a header.
      std::optional<std::string> given = r.path == "/__talvero/events"
                                             ? r.query_param("token")
                                             : r.single_header("x-talvero-token");
      if (!admitted(r, given)) return respond(fd, text_response(403, "forbidden"), false);
      if (r.path == "/__talvero/events" && r.method == "GET") return serve_events(fd, r, busy_flag);
      if (r.method != "POST") return respond(fd, text_response(405, "method not allowed"), keep);
      if (r.path == "/__talvero/invoke") return serve_invoke(fd, r, keep);
      if (r.path == "/__talvero/window") return respond(fd, window_op(r), keep);
      if (r.path == "/__talvero/tray") return respond(fd, tray_click(r), keep);
      return respond(fd, text_response(404, "not found"), keep);
    }
    if (r.method != "GET") return respond(fd, text_response(405, "method not allowed"), keep);
    return respond(fd, asset(r.path), keep);
  }

  // The result means "read another request": false when the caller wants the connection closed,
  // and also when the write failed.
  bool respond(int fd, const HttpResponse& response, bool keep) {
    return web::write_all(fd, web::serialize_response(response, keep)) && keep;
  }

  HttpResponse asset(const std::string& path) {
    // The root path is the index page, and the type and policy below are chosen by this key, not
    // by the path asked for. Without an asset source each path is a 404.
    std::string key = path == "/" ? "/index.html" : path;
    std::optional<std::string> body = assets ? assets->get(key) : std::nullopt;
    if (!body) return text_response(404, "not found");
    HttpResponse r{200,
                   {{"Content-Type", std::string(mime_type_for(key))},
                    {"Cache-Control", "no-cache"},
                    {"X-Content-Type-Options", "nosniff"}},
                   std::move(*body)};
    if (is_page_path(key)) r.headers.emplace_back("Content-Security-Policy", csp);
    return r;
  }

  // A missing member and one of another type give the same empty result, so callers answer both
  // with one 400.
  static std::optional<std::string> string_member(const Json& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  bool serve_invoke(int fd, const HttpRequest& r, bool keep) {
    auto body = web::bridge_request_body(r.body);
    if (!body) return respond(fd, text_response(400, body.error()), false);
    std::optional<std::string> window = string_member(*body, "window");
    std::optional<std::string> command = string_member(*body, "cmd");
    if (!window || !command) {
      return respond(fd, text_response(400, "expected {\"window\", \"cmd\", \"args\"}"), false);
    }
    // A call without "args" gets an empty object; a given value is passed on whatever its type.
    Json args = Json::object();
    if (auto it = body->find("args"); it != body->end()) args = *it;
    BackendHost* h = current_host();
    if (!h) return respond(fd, text_response(503, "shutting down"), false);

    struct Waiter {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<InvokeAnswer> answer;
    };
    // Shared with the callback, because the answer may come after this thread has given up at
    // shutdown; the late answer then still has somewhere to go.
    auto waiter = std::make_shared<Waiter>();
    h->invoke(InvokeRequest{*window, *command, std::move(args), r.single_header("origin")},
              [waiter](std::optional<InvokeAnswer> a) {
                // Made on the command's thread, in the command's turn on its files.
                if (a) a = made(std::move(*a));
                std::lock_guard lock(waiter->mu);
                waiter->answer = std::move(a);
                waiter->done = true;
                waiter->cv.notify_all();
              });
    std::unique_lock lock(waiter->mu);
    // Shutdown sets `stopping` without signalling this condition variable, so the wait runs in
    // slices of 100 ms and sees the stop within about one slice.
    while (!waiter->done && !stopping) {
      waiter->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (!waiter->done || !waiter->answer) return false;  // never answered: close the call
    const InvokeAnswer& a = *waiter->answer;
    // This text is already JSON and is set into the envelope without being parsed again: `[1,2]`
    // becomes {"ok":true,"value":[1,2]}.
    if (a.value_text) {
      std::string_view head = a.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
      return respond(fd, json_text_response(std::string(head) + *a.value_text + "}"), keep);
    }
    return respond(fd, json_response(a.ok ? ok_json(a.value) : error_json(a.value)), keep);
  }

  HttpResponse window_op(const HttpRequest& r) {
    auto body = web::bridge_request_body(r.body);
    if (!body) return text_response(400, body.error());
    std::optional<std::string> label = string_member(*body, "window");
    std::optional<std::string> op = string_member(*body, "op");
    if (!label || !op) return text_response(400, "expected {\"window\", \"op\"}");
    BackendHost* h = current_host();
    if (!h) return text_response(503, "shutting down");
    // The host decides by window label and command. The branches that ask do so before they touch
    // the record, so a refused minimize changes nothing.
    auto page_may = [&](std::string_view command) { return h->permitted(*label, command); };
    auto refused = [&](std::string_view command) {
      return json_response(
          error_json(Json(std::string(command) + " not allowed on window " + *label)));
    };
    auto status = [&](const ShellStatus& s) {
      return json_response(s ? ok_json(nullptr) : error_json(Json(s.error().message)));
    };
    if (*op == "minimize") {
      if (!page_may(kWindowMinimize)) return refused(kWindowMinimize);
      return status(records.minimize(*label));
    }
    if (*op == "start_dragging") {
      if (!page_may(kWindowStartDragging)) return refused(kWindowStartDragging);
      // There is nothing to drag here, but an unknown label is still an error, as in
      // WebBackend::start_dragging.
      if (!records.has(*label)) return status(err(window_not_found(*label)));
      return status(Unit{});
    }
    // Both ops read one snapshot of the record; outer_position returns only its x and y, state the
    // whole of it.
    if (*op == "outer_position" || *op == "state") {
      if (*op == "outer_position" && !page_may(kWindowOuterPosition)) {
        return refused(kWindowOuterPosition);
      }
      auto s = records.state(*label);
      if (!s) return json_response(error_json(Json(s.error().message)));
      if (*op == "state") return json_response(ok_json(state_json(*s)));
      return json_response(ok_json(Json{{"x", s->position.x}, {"y", s->position.y}}));
    }
    if (*op == "show") return status(records.show(*label));
    if (*op == "hide") return status(records.hide(*label));
    return json_response(error_json(Json("unknown window op: " + *op)));
  }

  HttpResponse tray_click(const HttpRequest& r) {
    auto body = web::bridge_request_body(r.body);
    if (!body) return text_response(400, body.error());
    std::optional<std::string> item = string_member(*body, "item");
    if (!item) return text_response(400, "expected {\"item\"}");
    // Stays null for an unknown item, before a tray exists and after shutdown, and all three give
    // the same error. The host is called after the lock is released, because a handler that calls
    // back into create_tray or deliver_event would otherwise wait for `mu` forever.
    BackendHost* h = nullptr;
    {
      std::lock_guard lock(mu);
      if (tray_items && tray_items->count(*item)) h = host;
    }
    if (!h) return json_response(error_json(Json("unknown tray item: " + *item)));
    h->tray_menu_event(*item);
    return json_response(ok_json(nullptr));
  }

  // Runs for the life of the stream and holds the connection's thread. It always returns false:
  // the response has no length, so only closing the connection ends it.
  bool serve_events(int fd, const HttpRequest& r, bool& busy_flag) {
    auto window = r.query_param("window");
    BackendHost* h = current_host();
    if (!h) return respond(fd, text_response(503, "shutting down"), false);
    if (!window || !records.has(*window)) {
      return respond(fd, text_response(404, "no such window"), false);
    }
    if (!h->permitted(*window, kEventListen)) {
      return respond(fd, text_response(403, "event listening not allowed"), false);
    }
    auto sub = std::make_shared<Subscriber>();
    sub->window = *window;
    {
      std::lock_guard lock(mu);
      // Tested under `mu`, which shutdown takes after setting the flag. A stream is therefore
      // either in the list in time to be closed or sees the flag here; none is missed.
      if (stopping) return false;
      // Listed before the headers go out, so an event delivered meanwhile waits in the queue and
      // is not lost.
      subscribers.push_back(sub);
    }
    bool alive = web::write_all(fd,
                                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                "Cache-Control: no-store\r\n\r\n: connected\n\n");
    set_busy(busy_flag, false);  // a stream is never done answering
    auto last_write = std::chrono::steady_clock::now();
    while (alive) {
      std::deque<std::string> batch;
      {
        std::unique_lock lock(sub->mu);
        sub->cv.wait_for(lock, kPeerCheck, [&] { return sub->closed || !sub->lines.empty(); });
        if (sub->closed) break;
        // The lines are taken under the lock but written without it, so a slow peer does not hold
        // up deliver_event.
        batch.swap(sub->lines);
      }
      // A peer that went frees its stream now, not at the next failed write.
      if (peer_gone(fd)) break;
      auto now = std::chrono::steady_clock::now();
      // Most quiet wake-ups end here. With a wake every 250 ms, a ping goes out at the first one
      // that finds 15 s gone since the last write.
      if (batch.empty() && now - last_write < kHeartbeat) continue;
      last_write = now;
      // A line that starts with a colon is a comment in an event stream, so the page sees no
      // event.
      if (batch.empty()) batch.push_back(": ping\n\n");
      for (const auto& line : batch) {
        if (!(alive = web::write_all(fd, line))) break;
      }
    }
    std::lock_guard lock(mu);
    std::erase(subscribers, sub);
    return false;
  }

  // --- connections --------------------------------------------------------------------------

  static bool peer_gone(int fd) {
    // A zero timeout makes this a glance, and no bytes are read. POLLRDHUP also reports a peer
    // that has closed only its sending side.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Marks the connection as waiting for a request (a candidate to make room) or not.
  void set_waiting(int fd, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      // The time starts afresh for each request, so a busy keep-alive connection is not the oldest
      // merely because it was opened first.
      waiting.emplace(fd, std::chrono::steady_clock::now());
    } else {
      waiting.erase(fd);
    }
  }

  void serve_connection(int fd) {
    // One buffer for the whole connection, so whatever read_request leaves in it is there for the
    // next request.
    std::string buffer;
    bool busy_flag = false;
    for (;;) {
      HttpRequest request;
      set_waiting(fd, true);
      web::ReadStatus status = web::read_request(fd, buffer, request);
      set_waiting(fd, false);
      if (status == web::ReadStatus::kClosed) break;
      // Set before the status is looked at, so that an error answer too may finish during
      // shutdown.
      set_busy(busy_flag, true);
      if (status != web::ReadStatus::kRequest) {
        int code = status == web::ReadStatus::kTooLarge         ? 413
                   : status == web::ReadStatus::kNotImplemented ? 501
                   : status == web::ReadStatus::kTimedOut       ? 408
                                                                : 400;
        respond(fd, text_response(code, "bad request"), false);
        // A refused body is still on its way: read it away, or the close resets the connection
        // before the peer has read the 413. An idle keep-alive connection that timed out is
        // closed at once, so its peer's next request goes out on a new connection.
        if (status == web::ReadStatus::kTooLarge) web::drain_before_close(fd);
        break;
      }
      bool more = handle(fd, request, busy_flag);
      set_busy(busy_flag, false);
      if (!more) break;
    }
    set_busy(busy_flag, false);
    // The descriptor leaves both containers and is closed under one lock. Closed earlier, its
    // number could be given to a new connection, and make_room or shutdown would then end the
    // wrong one.
    std::lock_guard lock(mu);
    connections.erase(fd);
    waiting.erase(fd);
    ::close(fd);
    --active;
    idle.notify_all();
  }

  // Ends the connection that has waited longest for a request (under `mu`); its thread sees the
  // end of the stream, closes it and gives up its slot.
  void make_room() {
    auto oldest =
        std::min_element(waiting.begin(), waiting.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // With no connection waiting, all are being served or already evicted, and none is cut off.
    if (oldest == waiting.end()) return;
    ::shutdown(oldest->first, SHUT_RDWR);
    // Removed at once, so the next call picks another connection; `active` falls only when the
    // evicted thread ends.
    waiting.erase(oldest);
  }

  void accept_loop(const std::shared_ptr<WebState>& self) {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Comes before the errno checks, because shutdown wakes accept4 by making it fail.
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Descriptors or memory have run out. The pause lets other connections end; without it the
        // loop would spin, since the pending connection makes accept4 return at once.
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;
      }
      // Sends small answers and event lines at once instead of holding them back to be joined.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // A send that is blocked for 10 s fails, so a peer that stops reading cannot hold its thread
      // for good.
      timeval write_limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
      {
        std::lock_guard lock(mu);
        if (active >= kMaxConnections) make_room();
        // With 64 active, the next connection evicts one and is taken in straight away, so the
        // count is 65 until the evicted thread ends. At 128 a new connection is closed without an
        // answer.
        if (active >= kMaxConnections + kMaxDraining) {
          ::close(fd);
          continue;
        }
        // Counted before the thread exists, so shutdown's wait for zero also covers a thread that
        // has not run yet.
        ++active;
        connections.insert(fd);
      }
      auto conn =
          spawn_named_thread("talvero-web-conn", [self, fd] { self->serve_connection(fd); });
      if (conn) {
        conn->detach();
      } else {
        // No thread will run serve_connection for this one, so its closing steps are done here.
        std::lock_guard lock(mu);
        connections.erase(fd);
        ::close(fd);
        --active;
        idle.notify_all();
      }
    }
  }

  // --- lifecycle ----------------------------------------------------------------------------

  ShellStatus start(BackendHost& h, const std::shared_ptr<WebState>& self) {
    // What the connection threads read is filled in first and the accept thread starts last. Peers
    // that connect in between wait in the listen queue.
    const ShellConfig& config = h.config();
    assets = config.assets;
    bridge_js = web::bridge_script(config);
    csp = content_security_policy(assets ? assets->csp_hashes() : std::vector<CspHash>{});
    records.create(config.windows);

    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return err(ShellError{"socket: " + errno_text(errno)});
    // Lets a restart bind the same fixed port while connections of the earlier run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 64) != 0) {
      return err(
          ShellError{"bind 127.0.0.1:" + std::to_string(options.port) + ": " + errno_text(errno)});
    }
    // For port 0 the kernel has chosen one; the URL and the Host and Origin checks need that
    // number.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);

    token = random_token();
    if (token.empty()) return err(ShellError{"no random bytes for the shell token"});
    token_file = options.data_root / std::string(kWebShellFileName);
    Json file{{"url", "http://127.0.0.1:" + std::to_string(port)},
              {"token", token},
              {"pid", static_cast<std::int64_t>(::getpid())}};
    auto written = write_private_file(token_file, to_pretty_json(file) + "\n");
    if (!written) return err(ShellError{written.error()});

    {
      std::lock_guard lock(mu);
      host = &h;
      // Marks the token file as written by this run; shutdown removes the file only then, and so
      // also when the accept thread below fails to start.
      started = true;
    }
    auto t = spawn_named_thread("talvero-web-accept", [this, self] { accept_loop(self); });
    if (!t) return err(ShellError{"accept thread: " + t.error()});
    acceptor = std::move(*t);
    return Unit{};
  }

  void shutdown() {
    // Later calls return at once, such as the destructor's after an explicit shutdown. The first
    // call must not come from a connection's thread: it waits for `active` to reach zero, and that
    // thread would be waiting for itself.
    if (stopping.exchange(true)) return;
    loop.close();
    // This wakes the blocked accept4. The descriptor is closed only after the join, so the accept
    // thread cannot use a number that has been given out again. After the join no new connection
    // is added.
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (listen_fd >= 0) ::close(listen_fd);
    std::unique_lock lock(mu);
    // Answers being written (say, to the request that asked for the exit) may finish first.
    idle.wait_for(lock, std::chrono::seconds(1), [&] { return busy == 0; });
    // Ends blocked reads and writes; the threads themselves close the descriptors.
    for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
    for (auto& s : subscribers) {
      std::lock_guard sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
    // Has no time limit, unlike the wait for answers above. The wait releases `mu`, which the
    // ending threads need to give up their slots.
    idle.wait(lock, [&] { return active == 0; });
    host = nullptr;
    if (started) {
      std::error_code ec;
      std::filesystem::remove(token_file, ec);
    }
  }
};

// Holds no state of its own. It hands its shared_ptr to start as well, so that the threads started
// there share ownership of the state.
class WebBackend : public Backend {
 public:
  explicit WebBackend(WebShellOptions options)
      : s_(std::make_shared<WebState>(std::move(options))) {}
  ~WebBackend() override { s_->shutdown(); }

  ShellStatus start(BackendHost& host) override { return s_->start(host, s_); }
  void run_loop() override { s_->loop.run_until_quit(); }
  void post(std::function<void()> task) override { s_->loop.post(std::move(task)); }
  void quit() override { s_->loop.quit(); }
  void shutdown() override { s_->shutdown(); }
  bool is_own_origin(std::string_view origin) const override { return s_->own_origin(origin); }

  bool has_window(std::string_view l) const override { return s_->records.has(l); }
  std::vector<std::string> window_labels() const override { return s_->records.labels(); }
  ShellStatus show(std::string_view l) override { return s_->records.show(l); }
  ShellStatus hide(std::string_view l) override { return s_->records.hide(l); }
  ShellStatus set_focus(std::string_view l) override { return s_->records.set_focus(l); }
  ShellStatus minimize(std::string_view l) override { return s_->records.minimize(l); }
  ShellStatus unminimize(std::string_view l) override { return s_->records.unminimize(l); }
  ShellStatus start_dragging(std::string_view l) override {
    if (!s_->records.has(l)) return err(window_not_found(l));
    return Unit{};  // a browser tab has nothing to drag
  }
  ShellStatus set_always_on_top(std::string_view l, bool on) override {
    return s_->records.set_always_on_top(l, on);
  }
  ShellStatus set_position(std::string_view l, PhysicalPosition p) override {
    return s_->records.set_position(l, p);
  }
  ShellStatus set_position(std::string_view l, LogicalPosition p) override {
    return s_->records.set_position(l, p);
  }
  ShellStatus set_size(std::string_view l, LogicalSize size) override {
    return s_->records.set_size(l, size);
  }
  Result<WindowState, ShellError> window_state(std::string_view l) const override {
    return s_->records.state(l);
  }
  Result<double, ShellError> scale_factor(std::string_view l) const override {
    return s_->records.scale_factor(l);
  }
  Result<std::int64_t, ShellError> native_handle(std::string_view l) const override {
    // An unknown label is reported as such, so the caller can tell it from a window that merely
    // has no native handle.
    if (!s_->records.has(l)) return err(window_not_found(l));
    return err(ShellError{"the web shell has no native windows"});
  }

  Result<std::vector<Monitor>, ShellError> available_monitors() const override {
    return s_->monitors.monitors();
  }
  Result<CursorPosition, ShellError> cursor_position() const override {
    return s_->monitors.cursor();
  }

  ShellStatus deliver_event(std::string_view event, const Json& payload) override {
    // Serialized once for all streams, before the locks. The blank line ends the record, and the
    // JSON must stay on one line, as a line break would split the data field.
    std::string line =
        "data: " + to_compact_json(Json{{"event", std::string(event)}, {"payload", payload}}) +
        "\n\n";
    std::lock_guard lock(s_->mu);
    for (auto& sub : s_->subscribers) {
      std::lock_guard sl(sub->mu);
      // The event that finds 4096 lines waiting is not queued and closes the stream instead. The
      // entry stays in the list until the stream's own thread removes it.
      if (sub->lines.size() >= kMaxQueuedEvents) {
        sub->closed = true;  // a reader this far behind is dropped
      } else {
        sub->lines.push_back(line);
      }
      sub->cv.notify_all();
    }
    // Success means queued, not received; it is also the answer when no stream is open.
    return Unit{};
  }

  ShellStatus create_tray(const TrayConfig& tray) override {
    std::set<std::string> ids;
    for (const auto& item : tray.menu) {
      // Separators and disabled entries are left out, so tray_click refuses them as unknown. A
      // later call replaces the whole set.
      if (!item.separator && item.enabled) ids.insert(item.id);
    }
    std::lock_guard lock(s_->mu);
    s_->tray_items = std::move(ids);
    return Unit{};
  }

 private:
  std::shared_ptr<WebState> s_;
};

}  // namespace

Result<std::uint16_t, std::string> web_shell_port_from_environment() {
  const char* raw = std::getenv("TALVERO_SHELL_PORT");
  // Unset and empty both give 0, which lets the kernel choose the port at bind.
  if (!raw || !*raw) return std::uint16_t{0};
  std::string_view text(raw);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "8080x" stops before the end, " 80" and "-1" do not parse,
  // and "65536" parses but is too large.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return err("TALVERO_SHELL_PORT is not a port: " + std::string(text));
  }
  return static_cast<std::uint16_t>(value);
}

// Opens no socket and writes no file; that waits for start.
std::unique_ptr<Backend> make_web_shell_backend(WebShellOptions options) {
  return std::make_unique<WebBackend>(std::move(options));
}

}  // namespace talvero::platform::shell
