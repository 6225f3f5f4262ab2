// A small least-recently-used map: a fixed capacity, lookups that refresh the entry,
// and the oldest entry handed back when an insert goes over the capacity.
// Header-only and free of project dependencies so both sides can use it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace lru {

template <class K, class V, class Hash = std::hash<K>>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  size_t size() const { return index_.size(); }
  size_t capacity() const { return cap_; }

  // The value under the key, now the most recently used; null when absent.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Takes the value out (the caller gives it back with put when done).
  std::optional<V> take(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    V v = std::move(it->second->second);
    order_.erase(it->second);
    index_.erase(it);
    return v;
  }

  // Inserts or replaces; returns the evicted least recently used entry, if any.
  std::optional<std::pair<K, V>> put(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(std::move(key), order_.begin());
    if (index_.size() <= cap_) return std::nullopt;
    auto last = std::prev(order_.end());
    std::pair<K, V> out = std::move(*last);
    index_.erase(out.first);
    order_.erase(last);
    return out;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

 private:
  size_t cap_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator, Hash> index_;
};

}  // namespace lru
