// For tests and benchmarks that look at the GTK shell's bridge from the relay's side: runs a
// script in a window's page in the bridge's own world, where the relay runs and the paths of
// large answers are known. On the GTK loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace talvero::testing {

// The web view in the widget tree; nullptr when there is none.
inline WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = web_view_in(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The script world the shell's relay runs in.
inline constexpr const char* kBridgeWorld = "talvero-bridge";

inline void run_in_bridge_world(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, kBridgeWorld, nullptr, nullptr, nullptr,
                                      nullptr);
}

inline void run_in_bridge_world(GtkWidget* window, const char* script) {
  if (WebKitWebView* view = web_view_in(window)) run_in_bridge_world(view, script);
}

}  // namespace talvero::testing
