// The body of a large bridge answer, between the command's thread that writes it and the loop
// that hands it to WebKit.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace talvero::platform::shell::gtk {

// A large answer's text: written in pieces on the command's thread, read on the loop as WebKit
// asks for it. Each read is finished from a later turn of the loop at idle priority, so that a
// long answer never keeps drawing, input or timers waiting: a stream that is always ready would
// be read to its end at WebKit's own high priority before anything else ran.
class AnswerBody : public std::enable_shared_from_this<AnswerBody> {
 public:
  // Any thread.
  void add(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    wake();
  }
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    wake();
  }

  // On the loop: a read of up to `count` bytes, which finishes `task` with the bytes read, 0 at
  // the end. One at a time.
  void read(GTask* task, void* buffer, gsize count) {
    std::lock_guard lock(mu_);
    waiting_ = task;
    buffer_ = static_cast<char*>(buffer);
    count_ = count;
    wake();
  }

  // What is there now, without waiting; nullopt when nothing is yet.
  std::optional<gsize> take(char* buffer, gsize count) {
    std::lock_guard lock(mu_);
    return take_locked(buffer, count);
  }

 private:
  // With mu_ held.
  void wake() {
    if (!waiting_ || scheduled_ || (pieces_.empty() && !done_)) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, resume,
                    new std::shared_ptr<AnswerBody>(shared_from_this()),
                    [](gpointer held) { delete static_cast<std::shared_ptr<AnswerBody>*>(held); });
  }

  std::optional<gsize> take_locked(char* buffer, gsize count) {
    if (pieces_.empty()) return done_ ? std::optional<gsize>(0) : std::nullopt;
    const std::string& front = pieces_.front();
    gsize n = std::min<gsize>(count, front.size() - front_at_);
    std::copy_n(front.data() + front_at_, n, buffer);
    front_at_ += n;
    if (front_at_ == front.size()) {
      pieces_.pop_front();
      front_at_ = 0;
    }
    return n;
  }

  static gboolean resume(gpointer data) {
    AnswerBody& self = **static_cast<std::shared_ptr<AnswerBody>*>(data);
    GTask* task = nullptr;
    gsize n = 0;
    {
      std::lock_guard lock(self.mu_);
      self.scheduled_ = false;
      auto taken = self.waiting_ ? self.take_locked(self.buffer_, self.count_) : std::nullopt;
      if (!taken) return G_SOURCE_REMOVE;
      n = *taken;
      task = std::exchange(self.waiting_, nullptr);
    }
    g_task_return_int(task, static_cast<gssize>(n));
    g_object_unref(task);
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::string> pieces_;
  std::size_t front_at_ = 0;
  bool done_ = false;
  GTask* waiting_ = nullptr;
  char* buffer_ = nullptr;
  gsize count_ = 0;
  bool scheduled_ = false;
};

}  // namespace talvero::platform::shell::gtk
