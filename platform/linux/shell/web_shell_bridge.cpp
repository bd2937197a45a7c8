/*
 * Builds the script that gives a page its window.__TALVERO__ object, and reads the JSON bodies of
 * bridge requests. bridge_script fills the template's two tables from the shell's configuration;
 * in the page, the script looks up its label by location.pathname and stops without defining the
 * object if it finds no label or no token. Calls and window operations then go out as POSTs with
 * the token in a header, while events come back over one EventSource that the listeners share.
 * listen waits for that stream to open before it registers its callback.
 */
#include "web_shell_bridge.h"

#include "talvero/common/json.h"

namespace talvero::platform::shell::web {

namespace {

// The page side of the bridge. PAGES and VERSIONS are filled in by bridge_script.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const PAGES = @PAGES@;
  const VERSIONS = @VERSIONS@;
  const KEY = 'talvero.shell.token';
  const label = PAGES[location.pathname];
  if (!label || window.__TALVERO__) return;

  // The token comes with the URL's fragment, which browsers never send; the tab keeps it.
  const given = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  let token = given ? given[1] : null;
  try {
    if (token) {
      sessionStorage.setItem(KEY, token);
      history.replaceState(history.state, '', location.pathname + location.search);
    } else {
      token = sessionStorage.getItem(KEY);
    }
  } catch (e) {
    // Without storage the fragment's token serves this page only.
  }
  if (!token) return;

  async function post(path, body) {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Talvero-Token': token },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error('[talvero] bridge request failed: HTTP ' + response.status);
    const answer = await response.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  const listeners = new Map();
  let nextId = 1;
  let opened = null;
  function stream() {
    if (opened) return opened;
    opened = new Promise((resolve, reject) => {
      const url = '/__talvero/events?window=' + encodeURIComponent(label) +
          '&token=' + encodeURIComponent(token);
      const source = new EventSource(url);
      let isOpen = false;
      source.onopen = () => {
        isOpen = true;
        resolve();
      };
      source.onerror = () => {
        if (isOpen || source.readyState !== EventSource.CLOSED) return;
        opened = null;
        reject(new Error('[talvero] event stream refused'));
      };
      source.onmessage = (message) => {
        let event;
        try {
          event = JSON.parse(message.data);
        } catch (e) {
          return;
        }
        for (const entry of Array.from(listeners.values())) {
          if (entry.event !== event.event) continue;
          try {
            entry.cb(event);
          } catch (e) {
            console.error('[talvero] event handler failed', e);
          }
        }
      };
    });
    return opened;
  }

  const windowOp = (op) => post('/__talvero/window', { window: label, op });
  Object.defineProperty(window, '__TALVERO__', {
    value: Object.freeze({
      invoke: (cmd, args = {}) => post('/__talvero/invoke', { window: label, cmd, args }),
      listen: async (event, cb) => {
        await stream();
        const id = nextId++;
        listeners.set(id, { event, cb });
        return () => {
          listeners.delete(id);
        };
      },
      label,
      outerPosition: () => windowOp('outer_position'),
      startDragging: () => windowOp('start_dragging').then(() => undefined),
      minimize: () => windowOp('minimize').then(() => undefined),
      version: VERSIONS[label],
    }),
    enumerable: true,
  });
})();
)JS";

// Swaps the first occurrence of the marker for the value. The marker must be in the text:
// otherwise find returns npos and std::string::replace throws std::out_of_range.
void replace(std::string& s, std::string_view marker, const std::string& value) {
  s.replace(s.find(marker), marker.size(), value);
}

}  // namespace

std::string bridge_script(const ShellConfig& config) {
  Json pages = Json::object();
  Json versions = Json::object();
  for (const auto& w : config.windows) {
    // Keys carry the leading slash because the script looks them up by location.pathname. A window
    // "main" on index.html yields both "/index.html" and "/"; of two windows on one page, the
    // later label overwrites the earlier.
    pages["/" + w.page] = w.label;
    if (w.page == "index.html") pages["/"] = w.label;
    // A window that may not read the version gets no entry, so its page sees version as undefined.
    if (config.permissions.allows(w.label, kAppVersion)) versions[w.label] = config.version;
  }
  std::string script(kScript);
  // Compact JSON also reads as a JavaScript object literal, so it takes the marker's place without
  // quotes.
  replace(script, "@PAGES@", to_compact_json(pages));
  replace(script, "@VERSIONS@", to_compact_json(versions));
  return script;
}

Result<Json, std::string> bridge_request_body(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return err("invalid JSON: " + parsed.error().text());
  // Valid JSON of another kind, such as [1] or null, is refused here, so callers can look up keys
  // without checking the type.
  if (!parsed->is_object()) return err(std::string("expected a JSON object"));
  // *parsed is an lvalue; without the move the whole value would be copied.
  return std::move(*parsed);
}

}  // namespace talvero::platform::shell::web
