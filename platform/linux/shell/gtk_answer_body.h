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
// asks for it, in parts one after the other. Each read is finished from a later turn of the loop
// at idle priority, so that a long answer never keeps drawing, input or timers waiting: a stream
// that is always ready would be read to its end at WebKit's own high priority before anything
// else ran.
class AnswerBody : public std::enable_shared_from_this<AnswerBody> {
 public:
  // What a read gives: the bytes read (0 at the end), or nothing when the body failed.
  using Taken = std::optional<gsize>;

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
  // The writing failed part-way: the read that waits and every read after it fail.
  void fail() {
    std::lock_guard lock(mu_);
    failed_ = true;
    pieces_.clear();
    wake();
  }

  // On the loop. Part `index` may start only when it is the next one, the part before it was
  // read whole (its reader is the body's only one) and the body's end was not read yet. True
  // when it starts now.
  bool begin_part(std::size_t index) {
    std::lock_guard lock(mu_);
    if (index != next_part_ || part_open_ || failed_ || end_read_) return false;
    ++next_part_;
    part_open_ = true;
    return true;
  }
  // The open part was read whole.
  void end_part() {
    std::lock_guard lock(mu_);
    part_open_ = false;
  }
  // Failed, or its end was read: nothing more can be asked of it.
  bool spent() {
    std::lock_guard lock(mu_);
    return failed_ || end_read_;
  }

  // On the loop: a read of up to `count` bytes, which finishes `task` with the bytes read, 0 at
  // the end, or an error when the body failed. A read while another waits fails at once.
  void read(GTask* task, void* buffer, gsize count) {
    {
      std::lock_guard lock(mu_);
      if (!waiting_) {
        waiting_ = task;
        buffer_ = static_cast<char*>(buffer);
        count_ = count;
        wake();
        return;
      }
    }
    finish_task(task, std::nullopt);
  }

  // What is there now, without waiting; nullopt when nothing is yet, or the body failed.
  std::optional<Taken> take(char* buffer, gsize count) {
    std::lock_guard lock(mu_);
    return take_locked(buffer, count);
  }

 private:
  static void finish_task(GTask* task, Taken n) {
    if (n) {
      g_task_return_int(task, static_cast<gssize>(*n));
    } else {
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "answer not written");
    }
    g_object_unref(task);
  }

  // With mu_ held.
  void wake() {
    if (!waiting_ || scheduled_ || (pieces_.empty() && !done_ && !failed_)) return;
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, resume,
                    new std::shared_ptr<AnswerBody>(shared_from_this()),
                    [](gpointer held) { delete static_cast<std::shared_ptr<AnswerBody>*>(held); });
  }

  std::optional<Taken> take_locked(char* buffer, gsize count) {
    if (failed_) return Taken();
    if (pieces_.empty()) {
      if (!done_) return std::nullopt;
      end_read_ = true;
      return Taken(0);
    }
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
    Taken n;
    {
      std::lock_guard lock(self.mu_);
      self.scheduled_ = false;
      auto taken = self.waiting_ ? self.take_locked(self.buffer_, self.count_) : std::nullopt;
      if (!taken) return G_SOURCE_REMOVE;
      n = *taken;
      task = std::exchange(self.waiting_, nullptr);
    }
    finish_task(task, n);
    return G_SOURCE_REMOVE;
  }

  std::mutex mu_;
  std::deque<std::string> pieces_;
  std::size_t front_at_ = 0;
  bool done_ = false;
  bool failed_ = false;
  bool end_read_ = false;
  GTask* waiting_ = nullptr;
  char* buffer_ = nullptr;
  gsize count_ = 0;
  bool scheduled_ = false;
  std::size_t next_part_ = 0;
  bool part_open_ = false;
};

}  // namespace talvero::platform::shell::gtk
