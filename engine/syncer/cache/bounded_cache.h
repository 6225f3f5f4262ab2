#pragma once
// A map of fixed capacity shared by several tasks without a task of its own. It never
// evicts: once full, every further insertion is refused with an ERROR line and the
// offered entry is dropped, even under a key already present.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "infra/logger.h"

namespace syncer::cache {

// Copies share one map. The lock is held for one map operation (and the value's copy in
// get), never across a wait, so a blocking reader-writer lock serves async callers too.
template <class K, class V, class Hash = std::hash<K>>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t capacity) : state_(std::make_shared<State>()), capacity_(capacity) {}

  // A copy of the value under `key`, or none.
  std::optional<V> get(const K& key) const {
    std::shared_lock lk(state_->mu);
    auto it = state_->map.find(key);
    if (it == state_->map.end()) return std::nullopt;
    return it->second;
  }

  // Stores or replaces while the map holds fewer than its capacity of entries.
  void insert(K key, V value) {
    std::unique_lock lk(state_->mu);
    if (state_->map.size() >= capacity_) {
      lk.unlock();
      VLOG_ERROR("syncer::cache").message("attempt to store items beyond limit in cache");
      return;
    }
    state_->map.insert_or_assign(std::move(key), std::move(value));
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t len() const {
    std::shared_lock lk(state_->mu);
    return state_->map.size();
  }

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  std::shared_ptr<State> state_;
  std::size_t capacity_;
};

}  // namespace syncer::cache
