// Loaded by WebKit into the web process that runs the pages. When the shell says a page has
// taken a large answer and gone quiet, it has the page's script engine collect at once: a
// history reload leaves the whole old list behind, and the engine keeps such garbage until
// enough new allocation comes, which an idle page never makes.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include "shell/gtk_web_extension_messages.h"

namespace {

using Collect = void (*)(JSContextRef);

// The engine's synchronous collection where this WebKit exports it (its test tools use it),
// else the public hint, which collects on the engine's own timer.
Collect collector() {
  static const Collect collect = [] {
    void* now = dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging");
    return now != nullptr ? reinterpret_cast<Collect>(now) : &JSGarbageCollect;
  }();
  return collect;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, talvero::platform::shell::kCollectGarbageMessage) != 0) return FALSE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context =
      webkit_frame_get_javascript_global_context(webkit_web_page_get_main_frame(page));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context != nullptr) collector()(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
