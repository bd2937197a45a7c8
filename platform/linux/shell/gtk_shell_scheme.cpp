// The GTK shell's URI scheme "talvero": the application's files, each view's bridge script, and
// the large answers the bridge parked, each fetched by its page in parts while the command's
// thread is still writing and deflating it, read by the loop between its other work.
#include <libsoup/soup.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtk_shell_internal.h"
#include "shell/gtk_web_extension_messages.h"
#include "talvero/common/json.h"

namespace talvero::platform::shell::gtk {

namespace {

// Where a large answer waits for its fetch, under a one-time token.
constexpr std::string_view kAnswerPrefix = "/__talvero/answer/";
// Well within this after asking for a large answer's last part, the page has put the answer in
// place of what it replaces, which is then garbage: its script engine is asked to collect.
constexpr guint kCollectAfterAnswerMs = 2000;
// An answer its page stopped fetching (the page went away) is dropped this long after its last
// part was asked for, looked at every few seconds while any is parked.
constexpr gint64 kParkedAnswerLifeUs = 60 * G_USEC_PER_SEC;
constexpr guint kParkedAnswerSweepS = 10;

// The segments of a percent-encoded path with the dot segments resolved; nullopt when one climbs
// above the root or cannot be decoded.
std::optional<std::string> resolved_path(const char* encoded) {
  std::vector<std::string> kept;
  std::string_view rest(encoded);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string raw(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // An encoded '/' would make two segments of one; NUL is refused by the decoder itself.
    char* decoded = g_uri_unescape_string(raw.c_str(), "/");
    if (!decoded) return std::nullopt;
    std::string segment(decoded);
    g_free(decoded);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(segment));
  }
  std::string path;
  for (const auto& segment : kept) path += "/" + segment;
  return path.empty() ? "/" : path;
}

// The GInputStream WebKit reads one part of an answer from: up to `left` more bytes of it.
struct AnswerStream {
  GInputStream parent;
  std::shared_ptr<AnswerBody>* body;
  gsize left;
};
struct AnswerStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(AnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

AnswerStream* as_answer_stream(gpointer stream) {
  return G_TYPE_CHECK_INSTANCE_CAST(stream, answer_stream_get_type(), AnswerStream);
}

void answer_stream_read_async(GInputStream* stream, void* buffer, gsize count, int,
                              GCancellable* cancellable, GAsyncReadyCallback callback,
                              gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  g_task_set_priority(task, G_PRIORITY_DEFAULT_IDLE);
  AnswerStream* self = as_answer_stream(stream);
  if (!self->body || self->left == 0) {
    if (self->body) {
      g_task_return_int(task, 0);
    } else {
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
    }
    g_object_unref(task);
    return;
  }
  (*self->body)->read(task, buffer, std::min(count, self->left));
}

// Counts what was read; a part read to its end, or to the body's, lets the next one start.
gssize counted(AnswerStream* self, gssize n) {
  if (n < 0 || !self->body) return n;
  self->left -= static_cast<gsize>(n);
  if (n == 0 || self->left == 0) (*self->body)->end_part();
  return n;
}

gssize answer_stream_read_finish(GInputStream* stream, GAsyncResult* result, GError** error) {
  return counted(as_answer_stream(stream), g_task_propagate_int(G_TASK(result), error));
}

// Not what WebKit uses; it never waits.
gssize answer_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                          GError** error) {
  AnswerStream* self = as_answer_stream(stream);
  if (!self->body) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
    return -1;
  }
  if (self->left == 0) return 0;
  auto taken = (*self->body)->take(static_cast<char*>(buffer), std::min(count, self->left));
  if (!taken) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "not written yet");
    return -1;
  }
  if (!*taken) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "answer not written");
    return -1;
  }
  return counted(self, static_cast<gssize>(**taken));
}

gboolean answer_stream_close(GInputStream* stream, GCancellable*, GError**) {
  AnswerStream* self = as_answer_stream(stream);
  delete std::exchange(self->body, nullptr);
  return TRUE;
}

void answer_stream_finalize(GObject* object) {
  delete std::exchange(as_answer_stream(object)->body, nullptr);
  G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

void answer_stream_class_init(AnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = answer_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = answer_stream_read;
  stream->read_async = answer_stream_read_async;
  stream->read_finish = answer_stream_read_finish;
  stream->close_fn = answer_stream_close;
}

void answer_stream_init(AnswerStream* self) {
  self->body = nullptr;
  self->left = 0;
}

}  // namespace

GInputStream* answer_stream_new(std::shared_ptr<AnswerBody> body, gsize size) {
  auto* stream = static_cast<AnswerStream*>(g_object_new(answer_stream_get_type(), nullptr));
  stream->body = new std::shared_ptr<AnswerBody>(std::move(body));
  stream->left = size;
  return G_INPUT_STREAM(stream);
}

namespace {

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// `size` -1: not known yet.
void answer_request(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                    std::string_view mime_type, const std::string* csp, bool per_view = false) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string type(mime_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // The headers replace what set_content_type gave, so they name the type again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Each view's bridge is its own: never one view's copy for another.
  soup_message_headers_append(headers, "Cache-Control", per_view ? "no-store" : "no-cache");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void answer_request(WebKitURISchemeRequest* request, const std::string& body,
                    std::string_view mime_type, const std::string* csp, bool per_view = false) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  answer_request(request, stream, static_cast<gint64>(body.size()), mime_type, csp, per_view);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean collect_page_garbage(gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  w->collect_garbage_timer = 0;
  webkit_web_view_send_message_to_page(
      w->view, webkit_user_message_new(kCollectGarbageMessage, nullptr), nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// Each part restarts the wait, so the collection follows the last part of the last answer.
void collect_after_answer(ShellState& s, WebKitWebView* view) {
  WindowEntry* w = s.find(view);
  if (!w) return;
  if (w->collect_garbage_timer != 0) g_source_remove(w->collect_garbage_timer);
  w->collect_garbage_timer = g_timeout_add(kCollectAfterAnswerMs, collect_page_garbage, w);
}

// A part of a parked answer ("TOKEN/PART"), each once and in order: to the view that asked, and
// only once the part before was read whole. The part that comes short is the last.
void answer_parked(ShellState& s, WebKitURISchemeRequest* request, std::string_view named) {
  std::size_t slash = named.find('/');
  auto it = s.parked_answers.find(std::string(named.substr(0, slash)));
  if (slash == std::string_view::npos || it == s.parked_answers.end() ||
      it->second.view != webkit_uri_scheme_request_get_web_view(request)) {
    return fail_request(request, "not found");
  }
  std::string_view number = named.substr(slash + 1);
  std::size_t part = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), part);
  if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
      !it->second.body->begin_part(part)) {
    return fail_request(request, "not found");
  }
  it->second.parked_at_us = g_get_monotonic_time();
  collect_after_answer(s, it->second.view);
  GInputStream* stream = answer_stream_new(it->second.body, kAnswerPart);
  answer_request(request, stream, -1, "application/json", nullptr, true);
  g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  std::optional<std::string> own_path = app_path_of(webkit_uri_scheme_request_get_uri(request));
  if (!own_path || !s->host) return fail_request(request, "not found");
  std::string path = *own_path == "/" ? "/index.html" : std::move(*own_path);

  if (path == "/__talvero/bridge.js") {
    WindowEntry* w = s->find(webkit_uri_scheme_request_get_web_view(request));
    if (!w) return fail_request(request, "not found");
    return answer_request(request, bridge_for(*s, *w), mime_type_for(path), nullptr, true);
  }
  if (path.rfind(kAnswerPrefix, 0) == 0) {
    return answer_parked(*s, request, std::string_view(path).substr(kAnswerPrefix.size()));
  }
  const auto& assets = s->host->config().assets;
  std::optional<std::string> body = assets ? assets->get(path) : std::nullopt;
  if (!body) return fail_request(request, "not found");
  answer_request(request, *body, mime_type_for(path), is_page_path(path) ? &s->csp : nullptr);
}

std::string new_token() {
  static std::random_device random;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    for (std::uint32_t bits = random(), n = 0; n < 8; ++n, bits >>= 4) token += digits[bits & 15];
  }
  return token;
}

// Drops the answers read to their end, and those their page stopped fetching.
void sweep_parked_answers(ShellState& s) {
  gint64 now = g_get_monotonic_time();
  std::erase_if(s.parked_answers, [now](const auto& parked) {
    return parked.second.body->spent() || now - parked.second.parked_at_us > kParkedAnswerLifeUs;
  });
}

gboolean on_parked_answer_sweep(gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  sweep_parked_answers(*s);
  if (!s->parked_answers.empty()) return G_SOURCE_CONTINUE;
  s->parked_answer_sweep = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

// Keeps a large answer for its view to fetch and gives the path to fetch it from.
std::string park_answer(ShellState& s, WebKitWebView* view, std::shared_ptr<AnswerBody> body) {
  sweep_parked_answers(s);
  std::string token = new_token();
  s.parked_answers[token] = {view, std::move(body), g_get_monotonic_time()};
  if (s.parked_answer_sweep == 0) {
    s.parked_answer_sweep = g_timeout_add_seconds(kParkedAnswerSweepS, on_parked_answer_sweep, &s);
  }
  return std::string(kAnswerPrefix) + token;
}

std::optional<std::string> app_path_of(const char* uri) {
  if (!uri) return std::nullopt;
  char* scheme = nullptr;
  char* userinfo = nullptr;
  char* host = nullptr;
  char* path = nullptr;
  gint port = -1;
  // Split only: parsing would resolve the dot segments itself and stop a climb at the root.
  bool split = g_uri_split(uri, G_URI_FLAGS_ENCODED, &scheme, &userinfo, &host, &port, &path,
                           nullptr, nullptr, nullptr);
  std::optional<std::string> out;
  if (split && scheme && std::string_view(scheme) == kScheme && !userinfo && host &&
      std::string_view(host) == "app" && port == -1 && path &&
      (path[0] == '/' || path[0] == '\0')) {
    out = resolved_path(path);
  }
  g_free(scheme);
  g_free(userinfo);
  g_free(host);
  g_free(path);
  return out;
}

void register_scheme(ShellState& s) {
  s.csp = content_security_policy(s.host->config().assets ? s.host->config().assets->csp_hashes()
                                                          : std::vector<CspHash>{});
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), on_scheme_request, &s, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(s.context), scheme.c_str());
}

}  // namespace talvero::platform::shell::gtk
