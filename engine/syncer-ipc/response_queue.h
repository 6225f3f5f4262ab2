#pragma once
// The dispatcher's bounded response queue: many asynchronous senders (command
// tasks on the engine runtime), many blocking receivers (the caller's threads).
//
// - At most `cap` items wait in the queue; a sender that finds no room waits
//   without holding a runtime thread, and waiting senders are served FIFO.
// - With cap 0 every item waits in its sender until a receiver takes it.
// - The queue counts its senders; when the last one goes, the queue closes and
//   receivers get the items still held, then "closed" on every call.
// - When the receiving end goes, held and later items are dropped.
// - An item for a waiting receiver is handed straight to the receiver that
//   parked last and wakes only that thread: it needs no lock to return, and the
//   same few hot threads keep taking the answers while the rest stay asleep.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace syncer_ipc {

template <class T>
class ResponseQueue {
  // A suspended sender and the executor it resumes on.
  struct Resume {
    boost::asio::any_io_executor ex;
    boost::asio::any_completion_handler<void()> handler;
  };
  struct Waiter {
    T value;
    Resume resume;
  };
  // Where a parked receiver sleeps. Slots belong to the queue, so a sender may
  // still wake one after its receiver has taken the item and gone: at worst
  // that is a spurious wake-up of the slot's next user, who sleeps on.
  struct Slot {
    static constexpr uint32_t kParked = 0, kHanded = 1, kClosed = 2;
    std::atomic<uint32_t> state{kParked};
    std::atomic<bool> in_use{false};
    std::optional<T> item;  // written before state becomes kHanded
  };

  struct State {
    explicit State(uint64_t c) : cap(c) {}
    const uint64_t cap;
    std::mutex m;
    std::deque<T> items;         // guarded by m
    std::deque<Waiter> senders;  // guarded by m; waiting senders in arrival order
    // Guarded by m. A receiver parks only when no item and no sender waits, so
    // a non-empty `parked` means both queues are empty.
    std::deque<Slot> slots;      // stable addresses; as many as receivers ever waited at once
    std::vector<Slot*> parked;   // last parked at the back
    uint64_t sender_count = 0;  // guarded by m
    bool closed = false;
    bool receiver_alive = true;

    // REQUIRES: m held. Takes the most recently parked receiver, if any.
    Slot* take_parked() {
      if (parked.empty()) return nullptr;
      Slot* r = parked.back();
      parked.pop_back();
      return r;
    }
    // REQUIRES: m held.
    Slot* park() {
      Slot* slot = nullptr;
      for (auto& sl : slots) {
        if (!sl.in_use.load(std::memory_order_acquire)) {
          slot = &sl;
          break;
        }
      }
      if (!slot) slot = &slots.emplace_back();
      slot->in_use.store(true, std::memory_order_relaxed);
      slot->state.store(Slot::kParked, std::memory_order_relaxed);
      parked.push_back(slot);
      return slot;
    }

    // Moves waiting senders into the queue while it holds fewer than `limit`.
    void pull(uint64_t limit, std::vector<Resume>& resumed) {
      while (!senders.empty() && items.size() < limit) {
        items.push_back(std::move(senders.front().value));
        resumed.push_back(std::move(senders.front().resume));
        senders.pop_front();
      }
    }
  };

  static void resume_all(std::vector<Resume>& handlers) {
    for (auto& r : handlers) resume(std::move(r));
  }
  static void resume(Resume r) {
    boost::asio::post(r.ex, [h = std::move(r.handler)]() mutable { std::move(h)(); });
  }
  // Hands `v` to the receiver parked in `r`; call with m held, then wake(r)
  // after unlocking.
  static void hand(Slot* r, T&& v) {
    r->item.emplace(std::move(v));
    r->state.store(Slot::kHanded, std::memory_order_release);
  }
  static void wake(Slot* r) { r->state.notify_one(); }

  template <class Handler>
  static Resume make_resume(Handler&& h) {
    boost::asio::any_io_executor ex =
        boost::asio::get_associated_executor(h, boost::asio::system_executor());
    return Resume{std::move(ex), boost::asio::any_completion_handler<void()>(std::forward<Handler>(h))};
  }

 public:
  class Receiver;

  // One counted sending end. Move-only; dropping it lowers the count.
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }

    explicit operator bool() const { return s_ != nullptr; }

    // A new sending end of the same queue.
    Sender clone() const {
      std::lock_guard lk(s_->m);
      ++s_->sender_count;
      return Sender(s_);
    }

    // Puts the value into the queue when it fits at once (no sender waiting
    // ahead). Returns false, leaving `value` untouched, when it must wait.
    // A queue without a receiver takes and drops the value.
    bool try_send(T& value) {
      std::unique_lock lk(s_->m);
      if (!s_->receiver_alive) {
        lk.unlock();
        T dropped = std::move(value);
        (void)dropped;
        return true;
      }
      if (Slot* r = s_->take_parked()) {
        hand(r, std::move(value));
        lk.unlock();
        wake(r);
        return true;
      }
      if (s_->senders.empty() && s_->items.size() < s_->cap) {
        s_->items.push_back(std::move(value));
        return true;
      }
      return false;
    }

    // Sends, waiting asynchronously for room. Completes when a receiver has
    // taken the value into the queue (or the receiver is gone).
    template <class Token>
    auto async_send(T value, Token&& token) {
      return boost::asio::async_initiate<Token, void()>(
          [state = s_](auto handler, T v) mutable {
            // Once the waiter is parked a receiver may resume the sending task on
            // another thread, which ends the frame holding this object: from then
            // on only locals of this call are touched.
            const std::shared_ptr<State> s = std::move(state);
            std::unique_lock lk(s->m);
            if (!s->receiver_alive) {
              lk.unlock();
              T dropped = std::move(v);
              (void)dropped;
              resume(make_resume(std::move(handler)));
              return;
            }
            if (Slot* r = s->take_parked()) {
              hand(r, std::move(v));
              lk.unlock();
              wake(r);
              resume(make_resume(std::move(handler)));
              return;
            }
            if (s->senders.empty() && s->items.size() < s->cap) {
              s->items.push_back(std::move(v));
              lk.unlock();
              resume(make_resume(std::move(handler)));
              return;
            }
            s->senders.push_back(Waiter{std::move(v), make_resume(std::move(handler))});
          },
          token, std::move(value));
    }

    void reset() {
      if (!s_) return;
      std::vector<Slot*> woken;
      {
        std::lock_guard lk(s_->m);
        if (--s_->sender_count == 0) {
          s_->closed = true;
          woken.swap(s_->parked);
          for (Slot* r : woken) r->state.store(Slot::kClosed, std::memory_order_release);
        }
      }
      for (Slot* r : woken) wake(r);
      s_.reset();
    }

   private:
    friend class ResponseQueue;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // The receiving end. Dropping it drops what the queue holds and releases
  // every waiting sender.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = delete;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::deque<T> items;
      std::deque<Waiter> senders;
      {
        std::lock_guard lk(s_->m);
        s_->receiver_alive = false;
        items.swap(s_->items);
        senders.swap(s_->senders);
      }
      std::vector<Resume> resumed;
      for (auto& w : senders) resumed.push_back(std::move(w.resume));
      senders.clear();
      items.clear();
      resume_all(resumed);
    }

    // Blocks until an item arrives (returns it) or the queue is closed and
    // empty (returns nothing). Safe from many threads at once.
    std::optional<T> receive() {
      std::vector<Resume> resumed;
      std::optional<T> out;
      for (;;) {
        Slot* slot = nullptr;
        {
          std::unique_lock lk(s_->m);
          s_->pull(s_->cap + 1, resumed);
          if (!s_->items.empty()) {
            out.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
          } else if (!s_->closed) {
            slot = s_->park();
          }
        }
        if (!slot) break;
        uint32_t st = sleep(*slot);
        if (st == Slot::kHanded) {
          out.emplace(std::move(*slot->item));
          slot->item.reset();
        }
        slot->in_use.store(false, std::memory_order_release);
        if (st == Slot::kHanded) break;
        // Closed while parked: look into the queue once more.
      }
      resume_all(resumed);
      return out;
    }

    // Receivers asleep waiting for an item.
    uint64_t parked() {
      std::lock_guard lk(s_->m);
      return s_->parked.size();
    }

    // Items held in the queue, after waiting senders have moved in up to cap.
    uint64_t len() {
      std::vector<Resume> resumed;
      uint64_t n;
      {
        std::lock_guard lk(s_->m);
        s_->pull(s_->cap, resumed);
        n = s_->items.size();
      }
      resume_all(resumed);
      return n;
    }

   private:
    friend class ResponseQueue;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    static uint32_t sleep(Slot& slot) {
      uint32_t st;
      while ((st = slot.state.load(std::memory_order_acquire)) == Slot::kParked)
        slot.state.wait(Slot::kParked, std::memory_order_acquire);
      return st;
    }
    std::shared_ptr<State> s_;
  };

  // A queue of capacity `cap` with one sending end and its receiving end.
  static std::pair<Sender, Receiver> make(uint64_t cap) {
    auto s = std::make_shared<State>(cap);
    s->sender_count = 1;
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace syncer_ipc
