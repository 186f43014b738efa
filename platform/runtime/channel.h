#pragma once
// An unbounded multi-producer, single-consumer queue.
//
// Sending never waits. A send after the receiver is gone fails (returns false), and callers
// that do not care ignore that. The receiver learns that the channel is closed once every
// sender is gone and the queue is empty.
//
// Each item may be given a weight (for example its size in bytes). The channel keeps the
// total weight of the items queued, and a producer on a thread that may block can wait until
// that total falls below a limit: this is how a fast producer is slowed down by a slow
// consumer without dropping anything.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"

namespace runtime {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::function<size_t(const T&)> weigh = {});

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;  // items arrived, weight fell, or the channel closed
  std::deque<T> items;
  size_t weight = 0;
  bool receiver_alive = true;
  bool senders_alive = true;
  bool waits_stopped = false;  // Sender::stop_waits
  std::function<size_t(const T&)> weigh;
  std::function<void(std::optional<T>)> waiting;  // a pending async_recv
  std::function<void(std::function<void()>)> waiting_post;  // and where its handler runs

  // Takes the front item. Called with the lock held.
  std::optional<T> pop_locked() {
    if (items.empty()) return std::nullopt;
    T item = std::move(items.front());
    items.pop_front();
    if (weigh) weight -= weigh(item);
    changed.notify_all();
    return item;
  }

  // A pending async receive handed its item (or the closing), to be started once the lock is
  // released: a receiver woken while the sender still holds the lock would only wait for it.
  struct Delivery {
    std::function<void()> run;
    std::function<void(std::function<void()>)> post;
    void operator()() {
      if (!run) return;
      if (post) {
        post(std::move(run));
      } else {
        // A sender on a ring thread (a socket handing a keystroke on) runs the receiver's
        // handler itself once it is done, instead of waking another thread for it.
        spawn(std::move(run));
      }
    }
  };

  // Takes the pending receive with what it gets now, if anything. Called with the lock held; the
  // handler then runs through the receive's poster (the runtime by default), outside the lock.
  Delivery take_delivery_locked() {
    Delivery d;
    if (!waiting) return d;
    if (!items.empty()) {
      d.run = [handler = std::move(waiting), item = std::make_shared<T>(*pop_locked())]() mutable {
        handler(std::move(*item));
      };
    } else if (!senders_alive) {
      d.run = [handler = std::move(waiting)] { handler(std::nullopt); };
    } else {
      return d;
    }
    waiting = nullptr;
    d.post = std::move(waiting_post);
    waiting_post = nullptr;
    return d;
  }
};

// Held by every sender: when the last one goes, the channel closes for the receiver.
template <class T>
struct SenderToken {
  std::shared_ptr<ChannelState<T>> state;
  ~SenderToken() {
    typename ChannelState<T>::Delivery delivery;
    {
      std::lock_guard lock(state->mutex);
      state->senders_alive = false;
      delivery = state->take_delivery_locked();
    }
    state->changed.notify_all();
    delivery();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;

  // Queues `item`; false when the receiver is gone (the item is dropped). With `weight`, also
  // tells the total weight queued right after it, learnt under the same lock.
  bool send(T item, size_t* weight = nullptr) const {
    if (!token_) return false;
    auto& s = *token_->state;
    typename detail::ChannelState<T>::Delivery delivery;
    {
      std::lock_guard lock(s.mutex);
      if (!s.receiver_alive) return false;
      if (s.weigh) s.weight += s.weigh(item);
      s.items.push_back(std::move(item));
      delivery = s.take_delivery_locked();
      if (weight) *weight = s.weight;
    }
    s.changed.notify_all();
    delivery();
    return true;
  }

  // Blocks the calling thread while the queued weight is at least `limit`, the receiver is
  // alive and the waits have not been stopped. Never call it from a ring thread.
  void wait_until_below(size_t limit) const {
    if (!token_) return;
    auto& s = *token_->state;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.receiver_alive || s.waits_stopped || s.weight < limit; });
  }

  // Ends every wait_until_below on this channel, now and later, without closing it: for a
  // channel that stops being the one its producers should wait for, so that they look again.
  void stop_waits() const {
    if (!token_) return;
    auto& s = *token_->state;
    {
      std::lock_guard lock(s.mutex);
      s.waits_stopped = true;
    }
    s.changed.notify_all();
  }

  bool waits_stopped() const {
    if (!token_) return false;
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    return s.waits_stopped;
  }

  // wait_until_below with a time limit, for a producer that must look around now and then:
  // true once the weight is below `limit` or the receiver is gone, false when time ran out.
  bool wait_until_below_for(size_t limit, std::chrono::milliseconds timeout) const {
    if (!token_) return true;
    auto& s = *token_->state;
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout,
                              [&] { return !s.receiver_alive || s.waits_stopped || s.weight < limit; });
  }

  // The total weight queued now.
  size_t queued_weight() const {
    if (!token_) return 0;
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    return s.weight;
  }

  bool is_closed() const {
    if (!token_) return true;
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    return !s.receiver_alive;
  }

  // Whether both senders feed the same channel.
  bool same_channel(const Sender& other) const {
    return token_ && other.token_ && token_->state == other.token_->state;
  }

  explicit operator bool() const { return static_cast<bool>(token_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::function<size_t(const U&)>);
  explicit Sender(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Calls `handler` on a ring thread (the sender's own, after its task, when it is one) with
  // the next item, or with nothing once the channel is closed and drained. At most one receive
  // may be pending; a handler still pending when the receiver is closed is dropped without being
  // called.
  //
  // With `post`, the handler is handed to it instead of the runtime: a consumer that lives on
  // an executor of its own (a socket's context) gets its items there without a second hop.
  // `post` may be called on the sender's thread, so it must only queue the task, never run it in
  // place.
  void async_recv(std::function<void(std::optional<T>)> handler,
                  std::function<void(std::function<void()>)> post = {}) {
    typename detail::ChannelState<T>::Delivery delivery;
    {
      std::lock_guard lock(state_->mutex);
      state_->waiting = std::move(handler);
      state_->waiting_post = std::move(post);
      delivery = state_->take_delivery_locked();
    }
    delivery();
  }

  // Takes what is queued now, in order, under one lock: items until their weight reaches
  // `max_weight` (the first one whatever it weighs), ending after an item for which `ends`
  // is true. A consumer that drains many small items at once then takes the lock once rather
  // than once per item, while the producer keeps queueing.
  template <class Ends>
  std::vector<T> try_recv_batch(size_t max_weight, Ends ends) {
    std::vector<T> batch;
    auto& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      size_t taken = 0;
      while (!s.items.empty() && (batch.empty() || taken < max_weight)) {
        T& front = s.items.front();
        const size_t w = s.weigh ? s.weigh(front) : 0;
        const bool last = ends(std::as_const(front));
        batch.push_back(std::move(front));
        s.items.pop_front();
        s.weight -= w;
        taken += w;
        if (last) break;
      }
    }
    if (!batch.empty()) s.changed.notify_all();
    return batch;
  }

  // Waits on the calling thread for the next item; nothing once closed and drained.
  std::optional<T> recv_blocking() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return !s.items.empty() || !s.senders_alive; });
    return s.pop_locked();
  }

  // Takes the next item if one is queued.
  std::optional<T> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    return s.pop_locked();
  }

  // Drops every queued item and refuses further sends. Producers waiting in
  // wait_until_below are released.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::function<void(std::optional<T>)> handler;
    std::function<void(std::function<void()>)> post;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->weight = 0;
      handler = std::move(state_->waiting);
      state_->waiting = nullptr;
      post = std::move(state_->waiting_post);
      state_->waiting_post = nullptr;
      state_->changed.notify_all();
    }
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::function<size_t(const U&)>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel; `weigh` (optional) gives each item's weight for wait_until_below.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::function<size_t(const T&)> weigh) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->weigh = std::move(weigh);
  auto token = std::make_shared<detail::SenderToken<T>>();
  token->state = state;
  return {Sender<T>(std::move(token)), Receiver<T>(std::move(state))};
}

}  // namespace runtime
