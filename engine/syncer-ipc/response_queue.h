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

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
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

  struct State {
    explicit State(uint64_t c) : cap(c) {}
    const uint64_t cap;
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;         // guarded by m
    std::deque<Waiter> senders;  // guarded by m; waiting senders in arrival order
    uint64_t waiting_receivers = 0;
    uint64_t sender_count = 0;  // guarded by m
    bool closed = false;
    bool receiver_alive = true;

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
      if (s_->senders.empty() && s_->items.size() < s_->cap) {
        s_->items.push_back(std::move(value));
        bool wake = s_->waiting_receivers > 0;
        lk.unlock();
        if (wake) s_->cv.notify_one();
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
            if (s->senders.empty() && s->items.size() < s->cap) {
              s->items.push_back(std::move(v));
              bool wake = s->waiting_receivers > 0;
              lk.unlock();
              if (wake) s->cv.notify_one();
              resume(make_resume(std::move(handler)));
              return;
            }
            s->senders.push_back(Waiter{std::move(v), make_resume(std::move(handler))});
            bool wake = s->waiting_receivers > 0;
            lk.unlock();
            if (wake) s->cv.notify_one();
          },
          token, std::move(value));
    }

    void reset() {
      if (!s_) return;
      bool now_closed = false;
      {
        std::lock_guard lk(s_->m);
        if (--s_->sender_count == 0) {
          s_->closed = true;
          now_closed = true;
        }
      }
      if (now_closed) s_->cv.notify_all();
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
      {
        std::unique_lock lk(s_->m);
        for (;;) {
          s_->pull(s_->cap + 1, resumed);
          if (!s_->items.empty()) {
            out.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
            break;
          }
          if (s_->closed) break;
          ++s_->waiting_receivers;
          s_->cv.wait(lk);
          --s_->waiting_receivers;
        }
      }
      resume_all(resumed);
      return out;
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
