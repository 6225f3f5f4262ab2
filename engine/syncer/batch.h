#pragma once
// Cuts a stage's input queue into batches by weight and by time.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/sync/channel.h"

namespace syncer::batch {

// An item's batching weight; an item may also ask to end the batch wait at once.
template <class T>
concept Weight = requires(const T& t) {
  { t.weight() } -> std::convertible_to<uint64_t>;
};

template <Weight T>
bool skips_batch_wait(const T& t) {
  if constexpr (requires { { t.skip_batch_wait() } -> std::convertible_to<bool>; }) return t.skip_batch_wait();
  else return false;
}

template <Weight T>
class RecvBatcher {
 public:
  struct Batch {
    std::vector<T> items;  // in arrival order
    uint64_t elapsed_ms = 0;  // since next_batch began
    uint64_t weight = 0;
  };

  RecvBatcher(std::string module, infra::sync::mpsc::Receiver<T> rx, uint64_t weight_limit, uint64_t wait_limit_ms)
      : module_(std::move(module)), rx_(std::move(rx)), weight_limit_(weight_limit), wait_limit_ms_(wait_limit_ms) {}

  // The next batch; none once the queue is closed and drained.
  boost::asio::awaitable<std::optional<Batch>> next_batch() {
    using namespace std::chrono;
    auto start = infra::clock::now();
    Batch b;
    // Items can be large (a commit item is over 1 KiB): growing the vector item by item
    // moved each of them several times per batch, and a fresh vector a batch took new
    // pages each time.
    b.items.swap(spare_);  // spare_ is left empty with no room
    b.items.clear();
    b.items.reserve(last_items_);
    uint64_t waited = 0;
    bool hand_on = false;
    for (;;) {
      auto t0 = infra::clock::now();
      auto deadline = t0 + milliseconds(wait_limit_ms_ - std::min(waited, wait_limit_ms_));
      std::optional<T> item;
      auto st = infra::sync::mpsc::Receiver<T>::Status::Item;
      if (wait_limit_ms_ == 0 && b.items.empty()) {
        // No wait limit and nothing collected: handing on an empty batch would make the
        // stage loop spin, so wait for the first item or the close.
        auto first = co_await rx_.recv();
        if (first) item.emplace(std::move(*first));  // items need not be assignable
        else st = infra::sync::mpsc::Receiver<T>::Status::Closed;
      } else {
        st = co_await rx_.recv_until(item, deadline);
      }
      if (st == infra::sync::mpsc::Receiver<T>::Status::Item) {
        uint64_t w = item->weight();
        b.weight = sat_add(b.weight, w);
        cum_weight_ = sat_add(cum_weight_, w);
        bool skip = skips_batch_wait(*item);
        b.items.push_back(std::move(*item));
        if (b.weight >= weight_limit_) {
          hand_on = true;
        } else if (skip) {
          VLOG_DEBUG("syncer::batch")
              .field("op", "batcher")
              .field("module", module_)
              .field("acc_weightage", b.weight)
              .field("batch_weightage", weight_limit_)
              .field("skip_batch_wait", true);
          hand_on = true;
        }
      } else if (st == infra::sync::mpsc::Receiver<T>::Status::Closed) {
        hand_on = !b.items.empty();
        if (!hand_on) {
          log_counts();
          co_return std::nullopt;
        }
      }
      if (!hand_on) {
        auto el = duration_cast<milliseconds>(infra::clock::now() - t0).count();
        waited = sat_add(waited, el > 0 ? static_cast<uint64_t>(el) : 0);
        if (waited >= wait_limit_ms_) hand_on = true;
      }
      if (hand_on) break;
    }
    ++batches_;
    items_ += b.items.size();
    last_items_ = std::min<size_t>(b.items.size(), kMaxReserve);
    if (b.items.empty()) ++empty_;
    log_counts();
    auto total = duration_cast<milliseconds>(infra::clock::now() - start).count();
    b.elapsed_ms = total > 0 ? static_cast<uint64_t>(total) : 0;
    co_return b;
  }

  // Gives back a handed-on batch's vector once its items are taken out: the next batch
  // gathers into its room.
  void recycle(std::vector<T>&& v) {
    v.clear();
    if (v.capacity() > spare_.capacity() && v.capacity() <= kMaxReserve) spare_ = std::move(v);
  }

  uint64_t batches() const { return batches_; }
  uint64_t items() const { return items_; }
  uint64_t cumulative_weight() const { return cum_weight_; }
  uint64_t empty() const { return empty_; }

 private:
  static uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
  void log_counts() {
    VLOG_TRACE("syncer::batch")
        .field("op", "batcher")
        .field("module", module_)
        .field("batches", batches_)
        .field("items", items_)
        .field("cum_weightage", cum_weight_)
        .field("empty", empty_);
  }

  static constexpr size_t kMaxReserve = 1024;
  size_t last_items_ = 0;
  std::vector<T> spare_;
  std::string module_;
  infra::sync::mpsc::Receiver<T> rx_;
  uint64_t weight_limit_;
  uint64_t wait_limit_ms_;
  uint64_t batches_ = 0, items_ = 0, cum_weight_ = 0, empty_ = 0;
};

}  // namespace syncer::batch
