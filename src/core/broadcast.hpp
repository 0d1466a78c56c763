#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillbox {

// A many-consumer broadcast of messages with a fixed capacity per
// subscriber: a subscriber that falls more than `capacity` messages behind
// loses its oldest ones, so a slow consumer never holds others back or
// grows memory.
template <class T>
class Broadcast {
 public:
  class Subscription {
   public:
    // Takes the next message, if any; `missed` counts messages skipped
    // because this subscriber fell behind.
    std::optional<T> try_receive(std::size_t* missed = nullptr) {
      std::lock_guard lock(mutex_);
      if (missed) {
        *missed = missed_;
        missed_ = 0;
      }
      if (queue_.empty()) return std::nullopt;
      T value = std::move(queue_.front());
      queue_.pop_front();
      return value;
    }
    bool closed() const {
      std::lock_guard lock(mutex_);
      return closed_ && queue_.empty();
    }

   private:
    friend class Broadcast;
    mutable std::mutex mutex_;
    std::deque<T> queue_;
    std::size_t missed_ = 0;
    bool closed_ = false;
    std::function<void()> notify_;
  };

  explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}
  ~Broadcast() { close(); }

  // `notify` runs on the sending thread after each message for this
  // subscriber (and once when the channel closes).
  std::shared_ptr<Subscription> subscribe(std::function<void()> notify) {
    auto subscription = std::make_shared<Subscription>();
    subscription->notify_ = std::move(notify);
    std::lock_guard lock(mutex_);
    if (closed_) subscription->closed_ = true;
    subscribers_.push_back(subscription);
    return subscription;
  }

  // Returns the number of live subscribers that got the message.
  std::size_t send(const T& value) {
    std::vector<std::shared_ptr<Subscription>> targets = live_subscribers();
    for (const auto& s : targets) {
      {
        std::lock_guard lock(s->mutex_);
        s->queue_.push_back(value);
        if (s->queue_.size() > capacity_) {
          s->queue_.pop_front();
          ++s->missed_;
        }
      }
      if (s->notify_) s->notify_();
    }
    return targets.size();
  }

  void close() {
    std::vector<std::shared_ptr<Subscription>> targets;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      targets = collect_locked();
    }
    for (const auto& s : targets) {
      {
        std::lock_guard lock(s->mutex_);
        s->closed_ = true;
      }
      if (s->notify_) s->notify_();
    }
  }

 private:
  std::vector<std::shared_ptr<Subscription>> live_subscribers() {
    std::lock_guard lock(mutex_);
    return collect_locked();
  }
  std::vector<std::shared_ptr<Subscription>> collect_locked() {
    std::vector<std::shared_ptr<Subscription>> live;
    std::vector<std::weak_ptr<Subscription>> kept;
    for (auto& weak : subscribers_) {
      if (auto s = weak.lock()) {
        live.push_back(s);
        kept.push_back(weak);
      }
    }
    subscribers_ = std::move(kept);
    return live;
  }

  std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
  bool closed_ = false;
};

}  // namespace quillbox
