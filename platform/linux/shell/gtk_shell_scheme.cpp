// The GTK shell's pages and bridge: the "talvero" URI scheme serving the application's files,
// the bridge script made for each view, the page's calls through the script message handler
// "talvero", and events through the views' script evaluation.
#include <libsoup/soup.h>

#include <cstdio>

#include "gtk_shell_internal.h"
#include "talvero/common/json.h"

namespace talvero::platform::shell::gtk {

namespace {

// The page side. LABEL, VERSION and LISTEN are filled in for the view that asks.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.talvero;
  if (window.__TALVERO__ || !handler) return;
  const LABEL = @LABEL@;
  const VERSION = @VERSION@;
  const LISTEN = @LISTEN@;

  async function call(message) {
    const answer = JSON.parse(await handler.postMessage(JSON.stringify(message)));
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  const listeners = new Map();
  let nextId = 1;
  Object.defineProperty(window, '__talveroDeliver', {
    value: (events) => {
      for (const event of events) {
        for (const entry of Array.from(listeners.values())) {
          if (entry.event !== event.event) continue;
          try {
            entry.cb(event);
          } catch (e) {
            console.error('[talvero] event handler failed', e);
          }
        }
      }
    },
    writable: false,
    configurable: false,
  });

  Object.defineProperty(window, '__TALVERO__', {
    value: Object.freeze({
      invoke: (cmd, args = {}) => call({ cmd, args }),
      listen: async (event, cb) => {
        if (!LISTEN) throw new Error('[talvero] event listening not allowed');
        const id = nextId++;
        listeners.set(id, { event, cb });
        return () => {
          listeners.delete(id);
        };
      },
      label: LABEL,
      outerPosition: () => call({ op: 'outer_position' }),
      startDragging: () => call({ op: 'start_dragging' }).then(() => undefined),
      minimize: () => call({ op: 'minimize' }).then(() => undefined),
      version: VERSION === null ? undefined : VERSION,
    }),
    enumerable: true,
  });
})();
)JS";

void replace(std::string& s, std::string_view marker, const std::string& value) {
  s.replace(s.find(marker), marker.size(), value);
}

std::string bridge_for(const ShellState& s, const WindowEntry& w) {
  const BackendHost& host = *s.host;
  std::string script(kBridge);
  replace(script, "@LABEL@", to_compact_json(Json(w.label)));
  replace(
      script, "@VERSION@",
      host.permitted(w.label, kAppVersion) ? to_compact_json(Json(host.config().version)) : "null");
  replace(script, "@LISTEN@", host.permitted(w.label, kEventListen) ? "true" : "false");
  return script;
}

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer_request(WebKitURISchemeRequest* request, const std::string& body,
                    std::string_view mime_type, const std::string* csp, bool per_view = false) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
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
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  std::string path = uri ? g_uri_get_path(uri) : "";
  bool own_host = host && std::string_view(host) == "app";
  if (uri) g_uri_unref(uri);
  if (!own_host || !s->host) return fail_request(request, "not found");
  if (path.empty() || path == "/") path = "/index.html";

  if (path == "/__talvero/bridge.js") {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    for (const auto& w : s->windows) {
      if (w->view == view) {
        return answer_request(request, bridge_for(*s, *w), mime_type_for(path), nullptr, true);
      }
    }
    return fail_request(request, "not found");
  }
  const auto& assets = s->host->config().assets;
  std::optional<std::string> body = assets ? assets->get(path) : std::nullopt;
  if (!body) return fail_request(request, "not found");
  answer_request(request, *body, mime_type_for(path), is_page_path(path) ? &s->csp : nullptr);
}

// --- page calls ------------------------------------------------------------------------------

// A reply the page waits for.
struct PendingReply {
  WebKitScriptMessageReply* reply;
};

// The script context that answers are made in: one for the whole process, never released
// (releasing a context's VM while WebKit still works is what it does not like).
JSCContext* answer_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

void send_answer(PendingReply pending, const std::optional<InvokeAnswer>& answer) {
  if (answer) {
    Json text = answer->ok ? Json{{"ok", true}, {"value", answer->value}}
                           : Json{{"ok", false}, {"error", answer->value}};
    JSCValue* value = jsc_value_new_string(answer_context(), to_compact_json(text).c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, "[talvero] command dropped");
  }
  webkit_script_message_reply_unref(pending.reply);
}

std::string page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return "null";
  std::string_view u(uri);
  if (u.substr(0, kPagePrefix.size()) == kPagePrefix) return std::string(kOrigin);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "null";
  std::string origin = std::string(g_uri_get_scheme(parsed)) + "://" +
                       (g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "");
  if (g_uri_get_port(parsed) > 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  g_uri_unref(parsed);
  return origin;
}

InvokeAnswer refused(std::string_view command, const std::string& label) {
  return {false, Json(std::string(command) + " not allowed on window " + label)};
}

// The pages' own window operations, checked like the program's commands are.
InvokeAnswer window_op(WindowEntry& w, const std::string& op) {
  BackendHost& host = *w.shell->host;
  if (op == "outer_position") {
    if (!host.permitted(w.label, kWindowOuterPosition))
      return refused(kWindowOuterPosition, w.label);
    PhysicalPosition p = live_outer_position(w);
    return {true, Json{{"x", p.x}, {"y", p.y}}};
  }
  if (op == "start_dragging") {
    if (!host.permitted(w.label, kWindowStartDragging)) {
      return refused(kWindowStartDragging, w.label);
    }
    begin_drag(w);
    return {true, nullptr};
  }
  if (op == "minimize") {
    if (!host.permitted(w.label, kWindowMinimize)) return refused(kWindowMinimize, w.label);
    gtk_window_iconify(GTK_WINDOW(w.window));
    return {true, nullptr};
  }
  return {false, Json("unknown window op: " + op)};
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  ShellState* s = w->shell;
  PendingReply pending{webkit_script_message_reply_ref(reply)};
  if (!s->host) {
    send_answer(pending, std::nullopt);
    return TRUE;
  }
  std::optional<Json> message;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    auto parsed = parse_json_strict(raw ? raw : "");
    g_free(raw);
    if (parsed) message = std::move(*parsed);
  }
  auto text_member = [&](std::string_view key) -> std::optional<std::string> {
    auto it = message->find(key);
    if (it == message->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!message || !message->is_object()) {
    send_answer(pending, InvokeAnswer{false, Json("expected {\"cmd\", \"args\"}")});
    return TRUE;
  }
  if (auto op = text_member("op")) {
    send_answer(pending, window_op(*w, *op));
    return TRUE;
  }
  auto command = text_member("cmd");
  if (!command) {
    send_answer(pending, InvokeAnswer{false, Json("expected {\"cmd\", \"args\"}")});
    return TRUE;
  }
  Json args = Json::object();
  if (auto it = message->find("args"); it != message->end()) args = *it;
  InvokeRequest call{w->label, *command, std::move(args), page_origin(w->view)};
  // The answer may come on any thread; the reply is made on the loop.
  s->host->invoke(std::move(call), [s, pending](std::optional<InvokeAnswer> answer) {
    if (s->on_loop()) return send_answer(pending, answer);
    s->post("command answer",
            [pending, answer = std::move(answer)] { send_answer(pending, answer); });
  });
  return TRUE;
}

std::string event_list(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out = "[";
  for (const auto& [name, payload] : events) {
    if (out.size() > 1) out += ',';
    out += "{\"event\":" + to_compact_json(Json(name)) + ",\"payload\":" + payload + "}";
  }
  return out + "]";
}

}  // namespace

void register_scheme(ShellState& s) {
  s.csp = content_security_policy(s.host->config().assets ? s.host->config().assets->csp_hashes()
                                                          : std::vector<CspHash>{});
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), on_scheme_request, &s, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(s.context), scheme.c_str());
}

void connect_bridge(WindowEntry& w, WebKitUserContentManager* manager) {
  // Also defined before the page's own scripts run: views of one web process may share one
  // load of /__talvero/bridge.js, and a second copy of the bridge leaves the first in place.
  std::string script = bridge_for(*w.shell, w);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(manager, "script-message-with-reply-received::talvero", G_CALLBACK(on_message),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "talvero",
                                                                         nullptr);
}

void deliver_events(ShellState& s, std::vector<std::pair<std::string, std::string>> events) {
  if (!s.host) return;
  std::string script =
      "window.__talveroDeliver && window.__talveroDeliver(" + event_list(events) + ")";
  for (const auto& w : s.windows) {
    if (!s.host->permitted(w->label, kEventListen)) continue;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

}  // namespace talvero::platform::shell::gtk
