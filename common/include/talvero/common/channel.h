// An unbounded multi-producer, single-consumer channel.
//
// `make_channel<T>()` gives a sender (copyable) and a receiver. Sending never blocks. Once every
// sender is gone and the queue is empty, the receiver reports the channel closed; once the
// receiver is gone, `send` returns false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace talvero {

enum class RecvStatus { kValue, kTimeout, kClosed };

template <typename T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is then dropped.
  bool send(T value) const {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    s_->cv.notify_one();
    return true;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    if (--s_->senders == 0) s_->cv.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  // Blocks for the next value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(lock).value;
  }

  // Waits until the deadline at most (steady clock).
  RecvResult<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_until(lock, deadline,
                           [&] { return !s_->queue.empty() || s_->senders == 0; })) {
      return {RecvStatus::kTimeout, std::nullopt};
    }
    return take(lock);
  }

  RecvResult<T> recv_timeout(std::chrono::nanoseconds timeout) {
    return recv_until(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  RecvResult<T> try_recv() {
    std::unique_lock lock(s_->mu);
    if (s_->queue.empty() && s_->senders > 0) return {RecvStatus::kTimeout, std::nullopt};
    return take(lock);
  }

 private:
  RecvResult<T> take(std::unique_lock<std::mutex>&) {
    if (s_->queue.empty()) return {RecvStatus::kClosed, std::nullopt};
    RecvResult<T> r{RecvStatus::kValue, std::move(s_->queue.front())};
    s_->queue.pop_front();
    return r;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace talvero
