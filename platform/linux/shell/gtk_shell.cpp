/*
 * Runs the program's web view windows on GTK's main loop under X11. A call that changes a window
 * finds it by label, writes the expected outcome into a mirrored state under a lock, then does the
 * GTK work at once on the loop's thread or queues it from another. Tasks and page events share one
 * lock and one idle source, whose drain runs the tasks first. The windows, their mirrored states
 * and their X ids are parallel vectors, filled by start() and matched by index. The factory sets
 * GTK up, start() makes the windows, run_loop() blocks until quit(), and shutdown() takes
 * everything down.
 */
#include "talvero/platform/gtk_shell.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "gtk_shell_internal.h"
#include "gtk_view_setup.h"
#include "talvero/common/json.h"

namespace talvero::platform::shell {

namespace gtk {

WindowEntry* ShellState::find(std::string_view label) const {
  int i = index_of(label);
  return i < 0 ? nullptr : windows[static_cast<std::size_t>(i)].get();
}

WindowEntry* ShellState::find(const WebKitWebView* view) const {
  for (const auto& w : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

// The index also fits `mirror` and `xids`, which start() fills in the same order; -1 when no
// window has the label.
int ShellState::index_of(std::string_view label) const {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i]->label == label) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// Longer than this, one task of ours stalls drawing and input in every window; such a task
// belongs on a blocking thread. Each one is named in the log.
constexpr gint64 kLoopHoldLimitUs = 50 * 1000;

// A task's name as the log shows it: a command's name comes from a page, so only the characters
// of names, and no more than a line's worth of them.
std::string printable_name(std::string_view name) {
  constexpr std::size_t kMax = 48;
  std::string out;
  // substr stops at the name's end, so short names are fine. A name of 60 characters gives 48 and
  // "..."; a letter outside ASCII gives one '?' for each of its bytes.
  for (char c : name.substr(0, kMax)) {
    bool plain = g_ascii_isalnum(c) || c == '_' || c == ' ' || c == ':' || c == '.' || c == '-';
    out += plain ? c : '?';
  }
  if (name.size() > kMax) out += "...";
  return out.empty() ? "unnamed" : out;
}

// The log line comes after the task has returned, so a task that never returns is not named. The
// milliseconds are cut, not rounded: 50,900 us is logged as 50 ms, while exactly 50,000 us is not
// logged.
template <typename Fn>
void timed(std::string_view name, Fn&& fn) {
  const gint64 start = g_get_monotonic_time();
  fn();
  const gint64 held = g_get_monotonic_time() - start;
  if (held > kLoopHoldLimitUs) {
    std::fprintf(stderr, "[shell] a task held the loop for %lld ms: %s\n",
                 static_cast<long long>(held / 1000), printable_name(name).c_str());
  }
}

// Takes both queues in one swap and runs them with the lock released: a task may call post()
// itself, which would deadlock on queue_mu otherwise. What it posts goes into the next drain, so a
// task that keeps posting cannot hold this one for ever.
gboolean drain(gpointer data) {
  auto* s = static_cast<ShellState*>(data);
  std::deque<ShellState::Task> batch;
  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(s->queue_mu);
    batch.swap(s->tasks);
    events.swap(s->events);
    // Cleared under the same lock as the swap: work added from here on finds 0 and schedules a new
    // drain. Cleared after the tasks, it would strand whatever was posted while they ran, since
    // this source removes itself.
    s->drain_source = 0;
  }
  for (auto& task : batch) timed(task.name, task.run);
  // Events go out as one batch after the tasks, even those queued before a task was.
  if (!events.empty()) timed("event delivery", [&] { deliver_events(*s, std::move(events)); });
  return G_SOURCE_REMOVE;
}

// With queue_mu held. DEFAULT, not DEFAULT_IDLE: tasks must not queue behind redraws.
void schedule_drain(ShellState& s) {
  // One pending source is enough for any number of tasks and events, as drain() takes all that is
  // there.
  if (s.drain_source == 0) s.drain_source = g_idle_add_full(G_PRIORITY_DEFAULT, drain, &s, nullptr);
}

}  // namespace

// Any thread. Once shutdown() has set `closed` the task is dropped without a word; the check
// shares its lock with that step, so no task slips in behind the clearing.
void ShellState::post(std::string_view name, std::function<void()> task) {
  std::lock_guard lock(queue_mu);
  if (closed) return;
  tasks.push_back({std::string(name), std::move(task)});
  schedule_drain(*this);
}

namespace {

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(GtkShellOptions options)
      : s_(std::make_unique<ShellState>(std::move(options))) {
    s_->loop = g_main_loop_new(nullptr, FALSE);
  }
  // GTK objects may be taken down only on the loop's thread, so elsewhere they are left alone.
  // After an explicit shutdown() the second call returns at once.
  ~GtkBackend() override {
    if (s_->on_loop()) shutdown();
  }

  ShellStatus start(BackendHost& host) override {
    if (!s_->on_loop()) return err(ShellError{"the GTK shell starts on the thread that made it"});
    const ShellConfig& config = host.config();
    s_->host = &host;
    // Comes before the windows are made, because their physical positions and sizes below are
    // computed from the scale.
    refresh_scale(*s_);
    g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(on_monitors_changed),
                     s_.get());
    g_signal_connect(gdk_screen_get_default(), "composited-changed",
                     G_CALLBACK(on_composited_changed), s_.get());
    if (config.default_window_icon) set_default_icon(*config.default_window_icon);

    std::string data_dir = s_->options.web_data_dir.string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", data_dir.c_str(), nullptr);
    s_->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Set before any page loads: WebKit reads the directory when it starts a web process.
    if (!s_->options.web_extensions_dir.empty()) {
      webkit_web_context_set_web_extensions_directory(s_->context,
                                                      s_->options.web_extensions_dir.c_str());
    }
    register_scheme(*s_);

    int scale = s_->scale.load();
    WebKitWebView* first = nullptr;
    for (const auto& configured : config.windows) {
      const WindowConfig c = fit_to_work_area(*s_, configured);
      // `first` is null for the first window and that window's view for each later one.
      auto w = create_window(*s_, c, first);
      if (!first) first = w->view;
      WindowState st;
      st.always_on_top = c.always_on_top;
      LogicalPosition at = initial_position(*s_, c);
      st.position = {to_physical(at.x, scale), to_physical(at.y, scale)};
      st.size = {to_physical_size(c.size.width, scale), to_physical_size(c.size.height, scale)};
      {
        // The X id is read here, on the loop, so that native_handle() can answer from any thread
        // without touching GDK.
        std::lock_guard lock(s_->mirror_mu);
        s_->mirror.push_back(st);
        s_->xids.push_back(static_cast<std::int64_t>(GDK_WINDOW_XID(gdk_window_of(*w))));
      }
      apply_shape(*w, static_cast<int>(std::lround(c.size.width)),
                  static_cast<int>(std::lround(c.size.height)));
      // The first page's web process starts while the other windows are made.
      if (w->label == s_->options.first_page) load_page(*w);
      s_->windows.push_back(std::move(w));
    }
    load_pages_in_order();
    return Unit{};
  }

  void run_loop() override {
    if (s_->quit_requested) return;
    g_main_loop_run(s_->loop);
  }
  void post(std::function<void()> task) override { s_->post({}, std::move(task)); }
  void post_named(std::string_view name, std::function<void()> task) override {
    s_->post(name, std::move(task));
  }
  // Covers three moments: the flag serves a quit before run_loop() looks at it, the direct call a
  // loop that runs, and the queued task the gap between the two.
  void quit() override {
    s_->quit_requested = true;
    g_main_loop_quit(s_->loop);
    // A quit just before the loop starts would be lost without this.
    s_->post("quit", [s = s_.get()] { g_main_loop_quit(s->loop); });
  }
  // The order matters: first the queue is closed, so that no task can reach a window being
  // destroyed, then signals and timers are cut off, then the widgets go, and the web context they
  // use is released last.
  void shutdown() override {
    {
      std::lock_guard lock(s_->queue_mu);
      if (s_->closed) return;
      s_->closed = true;
      s_->tasks.clear();
      s_->events.clear();
      // The source holds a plain pointer to the state and must not outlive it.
      if (s_->drain_source != 0) g_source_remove(s_->drain_source);
      s_->drain_source = 0;
    }
    s_->host = nullptr;
    // Matches the handlers by their user data, so it finds both that start() connected with this
    // pointer.
    if (GdkScreen* screen = gdk_screen_get_default()) {
      g_signal_handlers_disconnect_by_data(screen, s_.get());
    }
    destroy_tray(*s_);
    if (s_->parked_answer_sweep != 0) g_source_remove(s_->parked_answer_sweep);
    s_->parked_answer_sweep = 0;
    s_->parked_answers.clear();
    for (auto& w : s_->windows) {
      end_drag_watch(*w);
      if (w->collect_garbage_timer != 0) g_source_remove(w->collect_garbage_timer);
      w->collect_garbage_timer = 0;
      gtk_widget_destroy(w->window);
    }
    // Runs what destroying the widgets left ready on the loop, without blocking, while the state
    // those callbacks may use still exists.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Null when start() never got as far as making it.
    if (s_->context) g_object_unref(s_->context);
    s_->context = nullptr;
    g_main_loop_unref(s_->loop);
    s_->loop = nullptr;
  }

  bool is_own_origin(std::string_view origin) const override { return origin == kOrigin; }

  bool has_window(std::string_view label) const override { return s_->index_of(label) >= 0; }
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& w : s_->windows) out.push_back(w->label);
    return out;
  }

  // The mirror says visible as soon as this returns, even when the GTK work is still queued.
  ShellStatus show(std::string_view label) override {
    return apply(
        "window show", label, [](WindowState& st) { st.visible = true; },
        [](WindowEntry& w) {
          // The page may still be held back by load_pages_in_order(), and a window about to be
          // seen cannot wait for its turn.
          load_at_show(w);
          unpark(w, true);
          gtk_widget_show(w.window);
        });
  }
  ShellStatus hide(std::string_view label) override {
    return apply(
        "window hide", label,
        [](WindowState& st) {
          st.visible = false;
          st.focused = false;
        },
        [](WindowEntry& w) {
          // A parked window is on the screen's books though nobody sees it, so parking ends before
          // the hide.
          unpark(w, false);
          gtk_widget_hide(w.window);
        });
  }
  // Marks the window visible but not focused in the mirror: whether it gets the focus is the
  // window manager's decision.
  ShellStatus set_focus(std::string_view label) override {
    return apply(
        "window focus", label, [](WindowState& st) { st.visible = true; },
        [](WindowEntry& w) {
          load_at_show(w);
          unpark(w, true);
          gtk_widget_show(w.window);
          // Window managers refuse focus to a request with an old or missing time, and a call from
          // a page or a worker has no input event to take one from. The round trip needs
          // property-change events enabled on this window, or it hangs.
          guint32 now = gdk_x11_get_server_time(gdk_window_of(w));
          gtk_window_present_with_time(GTK_WINDOW(w.window), now);
        });
  }
  // `visible` is left as it was: minimized and hidden are separate states.
  ShellStatus minimize(std::string_view label) override {
    return apply(
        "window minimize", label,
        [](WindowState& st) {
          st.minimized = true;
          st.focused = false;
        },
        [](WindowEntry& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
  }
  ShellStatus unminimize(std::string_view label) override {
    return apply(
        "window unminimize", label, [](WindowState& st) { st.minimized = false; },
        [](WindowEntry& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  // Nothing to mirror, since where the window will land is not known yet.
  ShellStatus start_dragging(std::string_view label) override {
    return apply(
        "window drag", label, [](WindowState&) {}, [](WindowEntry& w) { begin_drag(w); });
  }
  ShellStatus set_always_on_top(std::string_view label, bool on) override {
    return apply(
        "window on top", label, [on](WindowState& st) { st.always_on_top = on; },
        [on](WindowEntry& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on); });
  }
  ShellStatus set_position(std::string_view label, PhysicalPosition p) override {
    int scale = s_->scale.load();
    // With scale 2, physical (301, 200) becomes logical (150.5, 100), which move_to() rounds to
    // (151, 100) for GTK; the mirror keeps the 301 that was asked for.
    return move_to(label, p, {static_cast<double>(p.x) / scale, static_cast<double>(p.y) / scale});
  }
  ShellStatus set_position(std::string_view label, LogicalPosition p) override {
    int scale = s_->scale.load();
    return move_to(label, {to_physical(p.x, scale), to_physical(p.y, scale)}, p);
  }
  ShellStatus set_size(std::string_view label, LogicalSize size) override {
    int scale = s_->scale.load();
    PhysicalSize physical{to_physical_size(size.width, scale),
                          to_physical_size(size.height, scale)};
    int width = static_cast<int>(std::lround(size.width));
    int height = static_cast<int>(std::lround(size.height));
    // Tested after rounding and before the mirror is touched: a width of 0.4 rounds to 0 and is
    // refused, 0.5 rounds to 1 and passes.
    if (width <= 0 || height <= 0) return err(ShellError{"window size must be positive"});
    return apply(
        "window size", label, [physical](WindowState& st) { st.size = physical; },
        [width, height, size](WindowEntry& w) {
          GtkWindow* win = GTK_WINDOW(w.window);
          // The hints go first, as GTK holds a resize to the limits in force. The default size
          // counts until the window is first shown; the resize reaches one already on screen.
          set_size_hints(win, w.config, size);
          gtk_window_set_default_size(win, width, height);
          gtk_window_resize(win, width, height);
          apply_shape(w, width, height);
        });
  }

  // Gives a copy of the mirror, so it may be ahead of the real window while a task is queued.
  Result<WindowState, ShellError> window_state(std::string_view label) const override {
    int i = s_->index_of(label);
    if (i < 0) return err(window_not_found(label));
    std::lock_guard lock(s_->mirror_mu);
    return s_->mirror[static_cast<std::size_t>(i)];
  }
  Result<double, ShellError> scale_factor(std::string_view label) const override {
    if (!has_window(label)) return err(window_not_found(label));
    return static_cast<double>(s_->scale.load());
  }
  Result<std::int64_t, ShellError> native_handle(std::string_view label) const override {
    int i = s_->index_of(label);
    if (i < 0) return err(window_not_found(label));
    std::lock_guard lock(s_->mirror_mu);
    return s_->xids[static_cast<std::size_t>(i)];
  }

  Result<std::vector<Monitor>, ShellError> available_monitors() const override {
    auto monitors = s_->monitors.monitors();
    // One scale holds for the whole shell, so it replaces whatever each monitor came with.
    for (auto& m : monitors) m.scale_factor = s_->scale.load();
    return monitors;
  }
  Result<CursorPosition, ShellError> cursor_position() const override {
    return s_->monitors.cursor();
  }

  // Any thread. The payload is turned into text here, so the caller may drop it on return. After
  // shutdown() the event is discarded and still counts as success.
  ShellStatus deliver_event(std::string_view event, const Json& payload) override {
    std::lock_guard lock(s_->queue_mu);
    if (s_->closed) return Unit{};
    s_->events.emplace_back(std::string(event), to_compact_json(payload));
    schedule_drain(*s_);
    return Unit{};
  }

  ShellStatus create_tray(const TrayConfig& tray) override {
    if (!s_->on_loop()) return err(ShellError{"the tray is made on the shell's thread"});
    return gtk::create_tray(*s_, tray);
  }
  bool tray_connected() const override { return s_->tray_connected; }

 private:
  // The path of each window change. The mirror is written before the GTK work, so a worker that
  // sets a position and then asks for the state gets the new one, though the window has not moved
  // yet. An unknown label changes nothing.
  template <typename Mirror, typename Op>
  ShellStatus apply(std::string_view what, std::string_view label, Mirror mirror, Op op) {
    int i = s_->index_of(label);
    if (i < 0) return err(window_not_found(label));
    WindowEntry* w = s_->windows[static_cast<std::size_t>(i)].get();
    {
      std::lock_guard lock(s_->mirror_mu);
      mirror(s_->mirror[static_cast<std::size_t>(i)]);
    }
    // A call on the loop acts at once and so overtakes tasks other threads queued earlier; only
    // calls from one side keep their order.
    if (s_->on_loop()) {
      op(*w);
    } else {
      // The plain pointer holds because entries live on the heap and stay in the list, and
      // shutdown() drops queued tasks before it destroys a widget.
      s_->post(what, [w, op] { op(*w); });
    }
    return Unit{};
  }

  ShellStatus move_to(std::string_view label, PhysicalPosition physical, LogicalPosition logical) {
    int x = static_cast<int>(std::lround(logical.x));
    int y = static_cast<int>(std::lround(logical.y));
    return apply(
        "window move", label, [physical](WindowState& st) { st.position = physical; },
        [x, y](WindowEntry& w) {
          // Moving it now would bring it on screen early; only the place it is to take afterwards
          // changes.
          if (w.parked) {
            w.place = {x, y};
            return;
          }
          // Noted before the move, so both are there when the window's new position is reported
          // back.
          w.requested = std::pair{x, y};
          w.requested_at_us = g_get_monotonic_time();
          gtk_window_move(GTK_WINDOW(w.window), x, y);
        });
  }

  // The first page loads now, the others once it has drawn (see GtkShellOptions::first_page).
  void load_pages_in_order() {
    if (s_->windows.empty()) return;
    WindowEntry* first = s_->find(s_->options.first_page);
    for (auto& w : s_->windows) {
      // With windows A, B, C and B as the first page, A and C are held and B loads. When no window
      // bears that label, `first` is null and all load now.
      w->page_held = first != nullptr && w.get() != first;
      if (!w->page_held) load_page(*w);
    }
    // The first window in the configuration, which need not be the one whose page loads first.
    WindowEntry& front = *s_->windows.front();
    if (front.page_requested) {
      // The first window is the one the program shows at start: it draws off-screen meanwhile,
      // and is hidden for good when no show came within the time.
      park(front, initial_position(*s_, front.config));
      g_timeout_add_seconds(static_cast<guint>(s_->options.first_window_park_limit.count()),
                            end_parking, &front);
    } else if (first != nullptr) {
      // The front window's own page is held here, so there is nothing to draw off-screen yet; the
      // first page's loading is watched instead.
      g_signal_connect(first->view, "load-changed", G_CALLBACK(on_first_page_loaded), s_.get());
    }
  }

  // On the heap so that its address stays fixed: idle sources, signal handlers and tasks hold
  // plain pointers to it.
  std::unique_ptr<ShellState> s_;
};

}  // namespace
}  // namespace gtk

// Call it on the thread that will run the loop, as start() refuses any other.
Result<std::unique_ptr<Backend>, std::string> make_gtk_shell_backend(GtkShellOptions options) {
  // A history load (the file, its answer: megabytes each) runs on whichever worker thread is
  // free, and glibc keeps the heap a thread's arena grew to for its next use: one history's
  // worth in each of up to eight arenas a core, 200 MiB more over 50 dictations. Two arenas
  // keep that to one load's worth. A fixed mmap threshold kept it off the heap altogether, but
  // then every load faulted its megabytes in afresh and took twice as long.
  mallopt(M_ARENA_MAX, 2);
  // Must come before gtk_init_check(), which opens the display with the backends allowed by then.
  gdk_set_allowed_backends("x11");  // the program works with X window ids
  // The checking form returns false without a display, where gtk_init() would end the program.
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    return err(std::string("the display is not an X11 display"));
  }
  return std::unique_ptr<Backend>(std::make_unique<gtk::GtkBackend>(std::move(options)));
}

}  // namespace talvero::platform::shell
