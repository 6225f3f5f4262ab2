#pragma once
// A set-once cell: the first store wins, later stores are dropped, readers take no lock.

#include <atomic>
#include <optional>
#include <utility>

namespace infra::sync {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Stores v if the cell is empty; false (v dropped) when a value is or is being stored.
  bool set(T v) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return false;
    value_.emplace(std::move(v));
    state_.store(kReady, std::memory_order_release);
    return true;
  }
  // The value once stored, else null.
  const T* get() const { return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr; }
  bool has_value() const { return get() != nullptr; }
  // A copy of the value, if stored.
  std::optional<T> cloned() const {
    if (auto* p = get()) return *p;
    return std::nullopt;
  }

 private:
  static constexpr int kEmpty = 0, kWriting = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
};

}  // namespace infra::sync
