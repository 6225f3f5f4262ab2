#pragma once
// Resumable progress of work that arrives page by page: items are registered under the
// cookie of their page and marked done in any order. The resume point is the oldest page
// with unfinished items, with the items of that page already done.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "infra/logger.h"

namespace syncer::rst::checkpoint {

template <class Item, class Cookie>
struct ICheckPoint {
  Cookie page_cookie;
  std::unordered_set<Item> items;
  std::unordered_set<Item> done;

  bool complete() const {
    if (items.size() != done.size()) return false;
    for (const auto& i : items)
      if (!done.contains(i)) return false;
    return true;
  }
};

// Copies share one list.
template <class Item, class Cookie>
class CheckPoint {
 public:
  using Entry = ICheckPoint<Item, Cookie>;
  using Batch = std::unordered_map<Cookie, std::vector<Item>>;

  CheckPoint() : s_(std::make_shared<State>()) {}

  void new_item(Item item, Cookie cookie) {
    std::lock_guard lk(s_->mu);
    if (auto* e = find(cookie)) {
      e->items.insert(std::move(item));
      return;
    }
    Entry e{std::move(cookie), {}, {}};
    e.items.insert(std::move(item));
    s_->list.push_back(std::move(e));
  }

  void new_items(Batch batch) {
    std::lock_guard lk(s_->mu);
    for (auto& [cookie, items] : batch) {
      Entry* e = find(cookie);
      if (!e) {
        s_->list.push_back(Entry{cookie, {}, {}});
        e = &s_->list.back();
      }
      for (auto& i : items) e->items.insert(std::move(i));
    }
  }

  void done_item(Item item, Cookie cookie) {
    std::lock_guard lk(s_->mu);
    bool matched = false;
    for (auto& e : s_->list) {
      if (e.page_cookie == cookie && e.items.contains(item)) {
        e.done.insert(std::move(item));
        matched = true;
        break;
      }
    }
    if (!matched) {
      VLOG_ERROR(kTarget).message("Error in checkpoint: Done received for block without matching New call");
    }
    if (s_->list.empty()) {
      VLOG_ERROR(kTarget).message("Error in checkpoint: Done received while checkpoints list is empty");
      return;
    }
    cleanup();
  }

  void done_items(Batch batch) {
    std::lock_guard lk(s_->mu);
    for (auto& [cookie, items] : batch) {
      Entry* e = find(cookie);
      if (!e) {
        VLOG_ERROR(kTarget).message(
            "Error in checkpoint: Done items received for block without matching New call for cookie");
        continue;
      }
      for (auto& i : items) e->done.insert(std::move(i));
    }
    if (s_->list.empty()) {
      VLOG_ERROR(kTarget).message("Error in checkpoint: Done items received while checkpoints list is empty");
      return;
    }
    cleanup();
  }

  // Takes the done mark off every item that `pred` picks, in every entry still listed; the
  // items stay registered, so their pages stay unfinished.
  template <class Pred>
  void undo_done_if(Pred pred) {
    std::lock_guard lk(s_->mu);
    for (auto& e : s_->list) std::erase_if(e.done, pred);
  }

  // The first entry's cookie and its done items.
  std::pair<Cookie, std::vector<Item>> get_checkpoint() const {
    std::lock_guard lk(s_->mu);
    if (s_->list.empty()) return {Cookie{}, {}};
    const auto& e = s_->list.front();
    return {e.page_cookie, std::vector<Item>(e.done.begin(), e.done.end())};
  }

  // The first entry's cookie and every registered item not yet done, entry by entry.
  std::pair<Cookie, std::vector<Item>> get_inflight_checkpoint() const {
    std::lock_guard lk(s_->mu);
    if (s_->list.empty()) return {Cookie{}, {}};
    std::vector<Item> out;
    for (const auto& e : s_->list)
      for (const auto& i : e.items)
        if (!e.done.contains(i)) out.push_back(i);
    return {s_->list.front().page_cookie, std::move(out)};
  }

  size_t entries() const {
    std::lock_guard lk(s_->mu);
    return s_->list.size();
  }

 private:
  static constexpr const char* kTarget = "syncer::rst::checkpoint";
  struct State {
    mutable std::mutex mu;
    std::vector<Entry> list;
  };

  Entry* find(const Cookie& c) {
    for (auto& e : s_->list)
      if (e.page_cookie == c) return &e;
    return nullptr;
  }

  // Drops every complete entry but the newest, keeping the order of the rest.
  void cleanup() {
    auto& l = s_->list;
    Entry last = std::move(l.back());
    l.pop_back();
    std::erase_if(l, [](const Entry& e) { return e.complete(); });
    l.push_back(std::move(last));
  }

  std::shared_ptr<State> s_;
};

}  // namespace syncer::rst::checkpoint
