// Channels on OS threads: capacity 0 (a send waits for its receiver) or N,
// a close that every waiter sees, and a select over several channels.
//
//   kit::Chan<int> ch(0);            // hand-over
//   kit::Go([ch] { ch.Send(1); });
//   kit::RecvCase<int> r(ch);
//   kit::RecvCase<kit::Time> t(timer.C());
//   switch (kit::Select(r, t)) { case 0: use(r.value, r.ok); break; case 1: ...timed out }
//
// A default-constructed Chan is nil: it is never ready, as in the original
// runtime. Sending on a closed channel does not crash: it gives false.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

namespace kit {

// The element of channels that only signal.
struct Unit {};

namespace detail {

// One blocked operation or select; the first channel to claim it wins.
// The claiming channel wakes it while holding its own lock; the owner takes
// that lock again before it returns, so the waiter outlives every wake-up.
struct Waiter {
  std::atomic<int> fired{-1};
  std::atomic<int> done{0};
  void Wake();
  void Wait();
};

struct WaitEntry {
  Waiter* w;
  int caseIdx;
  void* slot;  // receive: where the value goes; send: the value to take
  bool* ok;    // receive: false when closed; send: false when closed
};

class ChanCore {
 public:
  explicit ChanCore(size_t cap) : cap_(cap) {}
  virtual ~ChanCore() = default;
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  // REQUIRES: mu_ held. True when the operation completed (or saw the close).
  bool TryRecvLocked(void* dst, bool* ok);
  bool TrySendLocked(void* src, bool* ok);
  void RemoveLocked(Waiter* w);
  bool Close();
  size_t Len();
  size_t Cap() const { return cap_; }

  std::mutex mu_;
  std::deque<WaitEntry> recvq_, sendq_;

 protected:
  // Buffer operations on T, under mu_.
  virtual size_t BufLen() const = 0;
  virtual void BufPush(void* src) = 0;
  virtual void BufPop(void* dst) = 0;
  virtual void MoveValue(void* dst, void* src) = 0;
  virtual void ZeroValue(void* dst) = 0;

 private:
  size_t cap_;
  bool closed_ = false;
};

template <class T>
class ChanImpl final : public ChanCore {
 public:
  explicit ChanImpl(size_t cap) : ChanCore(cap) {}

 protected:
  size_t BufLen() const override { return buf_.size(); }
  void BufPush(void* src) override { buf_.push_back(std::move(*static_cast<T*>(src))); }
  void BufPop(void* dst) override {
    *static_cast<T*>(dst) = std::move(buf_.front());
    buf_.pop_front();
  }
  void MoveValue(void* dst, void* src) override { *static_cast<T*>(dst) = std::move(*static_cast<T*>(src)); }
  void ZeroValue(void* dst) override { *static_cast<T*>(dst) = T{}; }

 private:
  std::deque<T> buf_;
};

struct CaseSpec {
  ChanCore* ch;  // null: never ready
  bool send;
  void* slot;
  bool* ok;
};

// Index of the completed case, or -1 when !block and none was ready.
int SelectImpl(std::span<CaseSpec> cases, bool block);

}  // namespace detail

template <class T>
class Chan {
 public:
  Chan() = default;  // nil channel
  explicit Chan(size_t cap) : core_(std::make_shared<detail::ChanImpl<T>>(cap)) {}

  bool IsNil() const { return !core_; }
  // Waits until a receiver takes the value (capacity 0) or there is room.
  // False when the channel is or gets closed.
  bool Send(T v) const {
    bool ok = false;
    detail::CaseSpec c{core_.get(), true, &v, &ok};
    detail::SelectImpl({&c, 1}, true);
    return ok;
  }
  // Sends only when that needs no waiting; false otherwise or when closed.
  bool TrySend(T v) const {
    bool ok = false;
    detail::CaseSpec c{core_.get(), true, &v, &ok};
    return detail::SelectImpl({&c, 1}, false) == 0 && ok;
  }
  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> Recv() const {
    T v{};
    bool ok = false;
    detail::CaseSpec c{core_.get(), false, &v, &ok};
    detail::SelectImpl({&c, 1}, true);
    if (!ok) return std::nullopt;
    return std::optional<T>(std::move(v));
  }
  // True when a receive completed without waiting; `ok` false means closed.
  bool TryRecv(T& out, bool& ok) const {
    detail::CaseSpec c{core_.get(), false, &out, &ok};
    return detail::SelectImpl({&c, 1}, false) == 0;
  }
  // Wakes every waiter: receivers drain what is buffered, then see the close;
  // blocked senders give false. False when already closed or nil.
  bool Close() const { return core_ && core_->Close(); }
  size_t Len() const { return core_ ? core_->Len() : 0; }
  size_t Cap() const { return core_ ? core_->Cap() : 0; }

  detail::ChanCore* core() const { return core_.get(); }
  friend bool operator==(const Chan& a, const Chan& b) { return a.core_ == b.core_; }

 private:
  std::shared_ptr<detail::ChanImpl<T>> core_;
};

// A case of a select. After the select picked it: RecvCase::value and ok
// (false: closed); SendCase::ok (false: closed).
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual detail::CaseSpec Spec() = 0;
};

template <class T>
class RecvCase final : public SelectCase {
 public:
  explicit RecvCase(Chan<T> ch) : ch_(std::move(ch)) {}
  detail::CaseSpec Spec() override { return {ch_.core(), false, &value, &ok}; }
  T value{};
  bool ok = false;

 private:
  Chan<T> ch_;
};

template <class T>
class SendCase final : public SelectCase {
 public:
  SendCase(Chan<T> ch, T v) : value(std::move(v)), ch_(std::move(ch)) {}
  detail::CaseSpec Spec() override { return {ch_.core(), true, &value, &ok}; }
  T value;
  bool ok = false;

 private:
  Chan<T> ch_;
};

// Waits until one case can complete, completes it and gives its index. When
// several are ready one is picked at random.
template <class... Cs>
int Select(Cs&... cases) {
  detail::CaseSpec specs[] = {cases.Spec()...};
  return detail::SelectImpl(specs, true);
}

// As Select, but gives -1 at once when no case is ready (the default branch).
template <class... Cs>
int TrySelect(Cs&... cases) {
  detail::CaseSpec specs[] = {cases.Spec()...};
  return detail::SelectImpl(specs, false);
}

// Select over a list built at run time.
int SelectDynamic(std::span<SelectCase* const> cases, bool block);

}  // namespace kit
