/*
 * Passes values from the threads that hold a Sender to the one holder of the Receiver, through a
 * single heap block that both ends keep alive by shared_ptr and guard with its mutex. create()
 * makes the linked pair; a Sender can be copied for more producers, while a Receiver can only be
 * moved. The receiver polls with try_receive or drain, and a callback given to set_wake tells it
 * when to look.
 */
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillbox {

// An unbounded many-producer, one-consumer queue. Sends never block; a send
// after the receiver is gone is dropped and reported as false.
template <class T>
class UnboundedChannel {
 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> create() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
    std::function<void()> wake;  // called after each send, outside the lock
  };

 public:
  class Sender {
   public:
    Sender() = default;
    bool send(T value) const {
      if (!shared_) return false;
      std::function<void()> wake;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive) return false;
        shared_->queue.push_back(std::move(value));
        // Copied under the lock but run after its release, so a callback that reads from the
        // channel does not deadlock on the mutex.
        wake = shared_->wake;
      }
      if (wake) wake();
      return true;
    }
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    friend class UnboundedChannel;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    // Closes the old channel first, so its senders start to get false; the moved-from receiver
    // holds nothing and its destructor does nothing.
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      shared_ = std::move(other.shared_);
      return *this;
    }
    ~Receiver() { close(); }

    std::optional<T> try_receive() {
      if (!shared_) return std::nullopt;
      std::lock_guard lock(shared_->mutex);
      if (shared_->queue.empty()) return std::nullopt;
      T value = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return value;
    }

    std::vector<T> drain() {
      std::vector<T> out;
      if (!shared_) return out;
      std::lock_guard lock(shared_->mutex);
      out.reserve(shared_->queue.size());
      for (auto& value : shared_->queue) out.push_back(std::move(value));
      shared_->queue.clear();
      return out;
    }

    // Called on the sending thread after every send, e.g. to wake a loop.
    void set_wake(std::function<void()> wake) {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      // Values queued before this point do not trigger the new callback.
      shared_->wake = std::move(wake);
    }

   private:
    friend class UnboundedChannel;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void close() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      // Flag and queue change under the lock that send takes, so no value can slip in after the
      // clear.
      shared_->receiver_alive = false;
      shared_->queue.clear();
    }
    std::shared_ptr<Shared> shared_;
  };
};

}  // namespace quillbox
