#pragma once
// The statistics counters of one engine operation: 156 monotonic counters that every
// stage, handler and C-interface call adds to without a lock, and the update kinds
// that route into them. Names and order come from syncer/stat_kinds.h.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "syncer/stat_kinds.h"

namespace syncer::observe {

// One statistics update; consumed by SyncerStatValues::update.
class SyncerStat {
 public:
  enum class Kind : uint8_t {
#define SYNCER_STAT_KIND(name) name,
#define SYNCER_STAT_NONE(name)
    SYNCER_STAT_COUNTERS(SYNCER_STAT_KIND, SYNCER_STAT_NONE)
#undef SYNCER_STAT_KIND
#undef SYNCER_STAT_NONE
        ProbeDeduped,
    RestoreItemDone,
    RestoreBlockDone,
  };
  static constexpr size_t kSimpleKinds = static_cast<size_t>(Kind::ProbeDeduped);
  static constexpr size_t kKinds = kSimpleKinds + 3;

  // A simple kind: adds `amount` to the counter of the same name.
  // REQUIRES: k is one of the simple kinds.
  static SyncerStat simple(Kind k, uint64_t amount) { return SyncerStat(k, amount); }
  // Adds to the per-method counter of a known sync method and always to probe_deduped_size.
  static SyncerStat probe_deduped(uint64_t amount, std::optional<std::string> sync_method = std::nullopt) {
    SyncerStat s(Kind::ProbeDeduped, amount);
    s.sync_method_ = std::move(sync_method);
    return s;
  }
  static SyncerStat restore_item_done(uint64_t amount, bool is_folder, bool as_error) {
    SyncerStat s(Kind::RestoreItemDone, amount);
    s.is_folder_ = is_folder;
    s.as_error_ = as_error;
    return s;
  }
  static SyncerStat restore_block_done(uint64_t amount, bool as_error) {
    SyncerStat s(Kind::RestoreBlockDone, amount);
    s.as_error_ = as_error;
    return s;
  }

  Kind kind() const { return kind_; }
  uint64_t amount() const { return amount_; }
  bool is_folder() const { return is_folder_; }
  bool as_error() const { return as_error_; }
  const std::optional<std::string>& sync_method() const { return sync_method_; }

 private:
  SyncerStat(Kind k, uint64_t amount) : kind_(k), amount_(amount) {}
  Kind kind_;
  bool is_folder_ = false;
  bool as_error_ = false;
  uint64_t amount_;
  std::optional<std::string> sync_method_;
};

// The counters, each starting at 0 and only ever increased (wrapping). Readers may
// load any counter at any time; several loads are not one consistent snapshot.
class SyncerStatValues {
 public:
  SyncerStatValues() = default;
  SyncerStatValues(const SyncerStatValues&) = delete;
  SyncerStatValues& operator=(const SyncerStatValues&) = delete;

  // Applies one update: one atomic addition (two for probe deduplication).
  void update(SyncerStat stat) {
    auto k = static_cast<size_t>(stat.kind());
    if (k < SyncerStat::kSimpleKinds) [[likely]] {
      (this->*kSimpleCounters[k]).fetch_add(stat.amount(), std::memory_order_relaxed);
      return;
    }
    update_routed(std::move(stat));
  }
  // Adds to the counter of a known sync method; WARN for "Folder" and for unknown names.
  void update_probe_deduped_by_sync_method(std::string_view sync_method, uint64_t amount);
  // The per-method counter of that exact name, or none.
  std::optional<uint64_t> get_probe_deduped_field(std::string_view sync_method) const;
  // Sync-method name -> counter, for the per-method counters above zero.
  std::unordered_map<std::string, uint64_t> get_probe_deduped_sync_method_map() const;

  // SyncerStatValues { qnapi_start: 0, ... } in counter order.
  std::string debug() const;

#define SYNCER_STAT_FIELD(name) std::atomic<uint64_t> name{0};
  SYNCER_STAT_COUNTERS(SYNCER_STAT_FIELD, SYNCER_STAT_FIELD)
#undef SYNCER_STAT_FIELD

 private:
  using Counter = std::atomic<uint64_t> SyncerStatValues::*;
  static constexpr Counter kSimpleCounters[] = {
#define SYNCER_STAT_PTR(name) &SyncerStatValues::name,
#define SYNCER_STAT_NONE(name)
      SYNCER_STAT_COUNTERS(SYNCER_STAT_PTR, SYNCER_STAT_NONE)
#undef SYNCER_STAT_PTR
#undef SYNCER_STAT_NONE
  };
  static_assert(std::size(kSimpleCounters) == SyncerStat::kSimpleKinds);

  void update_routed(SyncerStat stat);
};

// The counters of the generic actor cache, handed out as a plain copy.
struct GenericCacheStats {
  uint64_t hits = 0;           // found in the LRU map
  uint64_t misses = 0;         // neither in the map nor being fetched
  uint64_t inflight_hits = 0;  // not in the map, already being fetched for another caller

  GenericCacheStats clone() const { return *this; }
  std::string debug() const;
  bool operator==(const GenericCacheStats&) const = default;
};

}  // namespace syncer::observe
