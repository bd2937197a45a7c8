// The GTK shell's bridge: the bridge script made for each view, the page's calls through the
// script message handler "talvero" (the program's commands and the pages' own window operations),
// their answers, and events through the views' script evaluation. A large answer is not sent as
// the reply itself: the reply names it, and the relay fetches it through the scheme.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtk_shell_internal.h"
#include "shell/gtk_answer_deflate.h"
#include "shell/gtk_answer_kept.h"
#include "talvero/common/json.h"

namespace talvero::platform::shell::gtk {

namespace {

// The message handler lives in a script world of its own, where only the relay runs, and the
// relay only in the top frame: a frame's or the page's own script can reach the handler only
// through the bridge of the top frame's page.
constexpr const char* kBridgeWorld = "talvero-bridge";
// What the page's call fails with when its answer could not be written.
constexpr const char* kAnswerNotWritten = "[talvero] answer not written";

// The relay, in the bridge's world: takes the page's calls as "ID:MESSAGE" events on the window
// and answers each with "ID:ANSWER", or "ID!ERROR" when the call failed. A reply that is a path
// (a large answer's) is fetched first: raw deflate, part after part until one comes short,
// inflated as the parts come. Events carry texts only, which pass between worlds as they are.
constexpr std::string_view kRelay = R"JS((() => {
  'use strict';
  const PART = @PART@;
  const handler = window.webkit.messageHandlers.talvero;
  const answer = (detail) => window.dispatchEvent(new CustomEvent('__talvero:answer', { detail }));
  // The writer's own promises fail with the text's: that one is the answer's.
  const ignore = () => {};
  const fetchAnswer = async (path) => {
    const inflate = new DecompressionStream('deflate-raw');
    const text = new Response(inflate.readable).text();
    const writer = inflate.writable.getWriter();
    try {
      for (let part = 0; ; ++part) {
        const response = await fetch(path + '/' + part, { cache: 'no-store' });
        if (!response.ok) throw new Error('[talvero] answer lost');
        const bytes = new Uint8Array(await response.arrayBuffer());
        writer.write(bytes).catch(ignore);
        if (bytes.length < PART) break;
      }
      writer.close().catch(ignore);
    } catch (error) {
      writer.abort(error).catch(ignore);
      text.catch(ignore);
      throw error;
    }
    return text;
  };
  window.addEventListener('__talvero:call', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const at = detail.indexOf(':');
    if (at < 0) return;
    const id = detail.slice(0, at);
    handler.postMessage(detail.slice(at + 1)).then(
        (text) => text.startsWith('/') ? fetchAnswer(text) : text).then(
        (text) => answer(id + ':' + text),
        (error) => answer(id + '!' + String(error && error.message || error)));
  });
})();
)JS";

// The page side, in the page's own world of the top frame only. LABEL, VERSION, LISTEN and
// COMPOSITED (whether the screen blends clear pixels when the page loads; each change follows as
// the event "window:composited-changed") are filled in for the view that asks.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (window.__TALVERO__ || window.top !== window) return;
  const LABEL = @LABEL@;
  const VERSION = @VERSION@;
  const LISTEN = @LISTEN@;
  let composited = @COMPOSITED@;

  const CallEvent = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const waiting = new Map();
  let nextCall = 1;
  window.addEventListener('__talvero:answer', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const at = detail.search(/[:!]/);
    const id = Number(detail.slice(0, at));
    const settle = waiting.get(id);
    if (at < 0 || !settle) return;
    waiting.delete(id);
    if (detail[at] === '!') return settle.reject(new Error(detail.slice(at + 1)));
    let answer;
    try {
      answer = JSON.parse(detail.slice(at + 1));
    } catch (e) {
      return settle.reject(e);
    }
    if (answer.ok) settle.resolve(answer.value);
    else settle.reject(answer.error);
  });

  function call(message) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      waiting.set(id, { resolve, reject });
      dispatch.call(window,
          new CallEvent('__talvero:call', { detail: id + ':' + JSON.stringify(message) }));
    });
  }

  const listeners = new Map();
  let nextId = 1;
  Object.defineProperty(window, '__talveroDeliver', {
    value: (events) => {
      for (const event of events) {
        if (event.event === 'window:composited-changed') {
          composited = event.payload.composited === true;
        }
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
      setShape: (rows) => call({ op: 'set_shape', rows }),
      get composited() {
        return composited;
      },
      version: VERSION === null ? undefined : VERSION,
    }),
    enumerable: true,
  });
})();
)JS";

void replace(std::string& s, std::string_view marker, const std::string& value) {
  s.replace(s.find(marker), marker.size(), value);
}

}  // namespace

std::string bridge_for(const ShellState& s, const WindowEntry& w) {
  const BackendHost& host = *s.host;
  std::string script(kBridge);
  replace(script, "@LABEL@", to_compact_json(Json(w.label)));
  replace(
      script, "@VERSION@",
      host.permitted(w.label, kAppVersion) ? to_compact_json(Json(host.config().version)) : "null");
  replace(script, "@LISTEN@", host.permitted(w.label, kEventListen) ? "true" : "false");
  replace(script, "@COMPOSITED@",
          gdk_screen_is_composited(gtk_widget_get_screen(w.window)) ? "true" : "false");
  return script;
}

namespace {

// A reply the page waits for, and the script context that its answer is made in: the one that
// WebKit made the message in, its own shared context, which is the one it serialises replies
// with. Held while the reply waits: WebKit drops its own hold when it has been idle a while.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  WebKitWebView* view;
};

// On the loop; `text` is the reply, nullopt when there is none: the call fails with `error`.
void send_reply(PendingReply pending, const std::optional<std::string>& text,
                const char* error = "[talvero] command dropped") {
  if (text) {
    JSCValue* value = jsc_value_new_string(pending.context, text->c_str());
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, error);
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void run_on_loop(ShellState& s, std::function<void()> task) {
  if (s.on_loop()) return task();
  s.post("command answer", std::move(task));
}

// A large answer's body, named in the call's reply from the loop.
std::shared_ptr<AnswerBody> park_on_loop(ShellState& s, PendingReply pending) {
  auto body = std::make_shared<AnswerBody>();
  run_on_loop(
      s, [s = &s, pending, body] { send_reply(pending, park_answer(*s, pending.view, body)); });
  return body;
}

KeptAnswers& kept_answers() {
  static KeptAnswers kept;
  return kept;
}

// Writes the answer as the page reads it, {"ok", "value"} or {"ok", "error"}, in valid UTF-8
// (a large one is decoded whole by the relay, so a piece may end inside a character). Up to a
// piece's size it is the reply itself; past that the reply names it at once, and the page
// fetches it while the rest is written.
class AnswerWriter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  // `keep`: a large answer's deflated pieces are kept for `kept()`.
  AnswerWriter(ShellState& s, PendingReply pending, bool keep = false)
      : s_(s), pending_(pending), keep_(keep) {}

  void write_character(char c) override {
    text_.push_back(c);
    if (text_.size() >= kAnswerPiece) hand_on();
  }
  void write_characters(const char* chars, std::size_t n) override {
    text_.append(chars, n);
    if (text_.size() >= kAnswerPiece) hand_on();
  }

  // True when the answer was a large one.
  bool finish() {
    if (!deflater_) {
      run_on_loop(s_, [pending = pending_, text = std::move(text_)] { send_reply(pending, text); });
      return false;
    }
    deflater_->add(text_);
    deflater_->finish();
    return true;
  }

  std::vector<std::string> kept() {
    return deflater_ ? deflater_->kept() : std::vector<std::string>{};
  }

  // The writing failed part-way (it ran out of memory): the page's call fails, whether it still
  // waits for its reply or already fetches the answer. True when the answer was a large one.
  bool fail() {
    if (body_) {
      body_->fail();
      return true;
    }
    run_on_loop(s_, [pending = pending_] { send_reply(pending, std::nullopt, kAnswerNotWritten); });
    return false;
  }

 private:
  void hand_on() {
    if (!deflater_) {
      body_ = park_on_loop(s_, pending_);
      deflater_.emplace(body_);
      if (keep_) deflater_->keep_pieces();
    }
    deflater_->add(text_);
    text_.clear();
  }

  ShellState& s_;
  PendingReply pending_;
  bool keep_;
  std::string text_;
  // Once the reply names it. Till then no reply went out: a small answer's is sent last.
  std::shared_ptr<AnswerBody> body_;
  std::optional<AnswerDeflater> deflater_;
};

// The code point of the UTF-8 sequence at `at`, and its length; U+FFFD and 1 for a byte that
// starts none.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return {0xFFFD, 1};
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, length};
}

// A JSON text as valid UTF-8: each byte that starts no sequence becomes U+FFFD, as the
// serialiser replaces it.
void write_utf8_json(AnswerWriter& writer, std::string_view text) {
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i - plain >= kAnswerPiece) {
      writer.write_characters(text.data() + plain, i - plain);
      plain = i;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [cp, length] = next_code_point(text, i);
    if (cp == 0xFFFD && length == 1) {
      writer.write_characters(text.data() + plain, i - plain);
      writer.write_characters(kReplacement, 3);
      plain = i + 1;
    }
    i += length;
  }
  writer.write_characters(text.data() + plain, text.size() - plain);
}

// On any thread; true when the answer was a large one. One made from the same source as a large
// answer before it is sent as that was written, and one made later is made only when it is not.
bool write_answer(ShellState& s, PendingReply pending, const InvokeAnswer& answer) {
  const bool sourced = answer.ok && (answer.value_text || answer.make) && answer.source;
  if (sourced) {
    if (KeptAnswers::Pieces kept = kept_answers().find(*answer.source)) {
      auto body = park_on_loop(s, pending);
      try {
        for (const std::string& piece : *kept) body->add(piece);
        body->finish();
      } catch (const std::exception&) {
        body->fail();
      }
      return true;
    }
  }
  if (answer.make) {
    InvokeAnswer made;
    try {
      made = answer.make();
    } catch (const std::exception&) {
      made = {false, Json(kAnswerNotWritten)};
    }
    return write_answer(s, pending, made);
  }
  auto writer = std::make_shared<AnswerWriter>(s, pending, sourced);
  try {
    std::string_view head = answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    writer->write_characters(head.data(), head.size());
    if (answer.value_text) {
      write_utf8_json(*writer, *answer.value_text);
    } else {
      nlohmann::detail::serializer<Json>(writer, ' ', nlohmann::json::error_handler_t::replace)
          .dump(answer.value, false, false, 0);
    }
    writer->write_character('}');
    const bool large = writer->finish();
    if (sourced && large) kept_answers().keep(*answer.source, writer->kept());
    return large;
  } catch (const std::exception&) {
    return writer->fail();
  }
}

std::string page_origin(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return "null";
  if (app_path_of(uri)) return std::string(kOrigin);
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

// The rows of a window shape, [x, y, width, height] each in logical pixels, kept to the window;
// nullopt for anything else.
std::optional<std::vector<cairo_rectangle_int_t>> shape_rows(const WindowEntry& w,
                                                             const Json& message) {
  constexpr std::size_t kMaxRows = 4096;
  auto it = message.find("rows");
  if (it == message.end() || !it->is_array() || it->size() > kMaxRows) return std::nullopt;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  std::vector<cairo_rectangle_int_t> rows;
  for (const Json& row : *it) {
    if (!row.is_array() || row.size() != 4) return std::nullopt;
    int v[4];
    for (std::size_t i = 0; i < 4; ++i) {
      if (!row[i].is_number_integer()) return std::nullopt;
      v[i] = static_cast<int>(std::clamp<std::int64_t>(row[i].get<std::int64_t>(), -1, 1 << 16));
    }
    int x0 = std::max(v[0], 0), y0 = std::max(v[1], 0);
    int x1 = std::min(v[0] + v[2], width), y1 = std::min(v[1] + v[3], height);
    if (x1 > x0 && y1 > y0) rows.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return rows;
}

// The pages' own window operations, checked like the program's commands are.
InvokeAnswer window_op(WindowEntry& w, const std::string& op, const Json& message) {
  BackendHost& host = *w.shell->host;
  if (op == "outer_position") {
    if (!host.permitted(w.label, kWindowOuterPosition))
      return refused(kWindowOuterPosition, w.label);
    PhysicalPosition p = live_outer_position(w);
    return {true, Json{{"x", p.x}, {"y", p.y}}};
  }
  if (op == "minimize") {
    if (!host.permitted(w.label, kWindowMinimize)) return refused(kWindowMinimize, w.label);
    gtk_window_iconify(GTK_WINDOW(w.window));
    return {true, nullptr};
  }
  if (op == "set_shape") {
    if (!host.permitted(w.label, kWindowSetShape)) return refused(kWindowSetShape, w.label);
    auto rows = shape_rows(w, message);
    if (!rows) return {false, Json("expected {\"rows\": [[x, y, width, height], ...]}")};
    return {true, Json(shape_to_page(w, std::move(*rows)))};
  }
  return {false, Json("unknown window op: " + op)};
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  ShellState* s = w->shell;
  PendingReply pending{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), w->view};
  if (!s->host) {
    send_reply(pending, std::nullopt);
    return TRUE;
  }
  auto reply_now = [&](const InvokeAnswer& answer) { write_answer(*s, pending, answer); };
  // The top frame's page only, and only while it is one of the app's own.
  std::string origin = page_origin(w->view);
  if (origin != kOrigin) {
    reply_now({false, Json("command refused: the calling page is not the application's")});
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
    reply_now({false, Json("expected {\"cmd\", \"args\"}")});
    return TRUE;
  }
  if (auto op = text_member("op")) {
    // A drag answers when the move has ended, so that the page reads where the window was put.
    if (*op == "start_dragging") {
      if (!s->host->permitted(w->label, kWindowStartDragging)) {
        reply_now(refused(kWindowStartDragging, w->label));
      } else {
        begin_drag(*w, [s, pending] { write_answer(*s, pending, {true, nullptr}); });
      }
      return TRUE;
    }
    reply_now(window_op(*w, *op, *message));
    return TRUE;
  }
  auto command = text_member("cmd");
  if (!command) {
    reply_now({false, Json("expected {\"cmd\", \"args\"}")});
    return TRUE;
  }
  Json args = Json::object();
  if (auto it = message->find("args"); it != message->end()) args = *it;
  InvokeRequest call{w->label, *command, std::move(args), std::move(origin)};
  // The answer may come on any thread. It is written out there, so that a large one (the
  // history) neither holds the loop nor is freed on it; only the reply is made on the loop.
  s->host->invoke(std::move(call), [s, pending](std::optional<InvokeAnswer> answer) {
    if (!answer) return run_on_loop(*s, [pending] { send_reply(pending, std::nullopt); });
    bool large = write_answer(*s, pending, *answer);
    answer.reset();
    // The heap a large answer took (the history's is over a hundred MiB while it is built) goes
    // back to the system now; glibc keeps most of it in this thread's arena otherwise.
    if (large && !s->on_loop()) malloc_trim(0);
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

void connect_bridge(WindowEntry& w, WebKitUserContentManager* manager) {
  // Also defined before the page's own scripts run: views of one web process may share one
  // load of /__talvero/bridge.js, and a second copy of the bridge leaves the first in place.
  std::string script = bridge_for(*w.shell, w);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  std::string relay(kRelay);
  replace(relay, "@PART@", std::to_string(kAnswerPart));
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, relay_script);
  webkit_user_script_unref(relay_script);
  g_signal_connect(manager, "script-message-with-reply-received::talvero", G_CALLBACK(on_message),
                   &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "talvero",
                                                                         kBridgeWorld);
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
