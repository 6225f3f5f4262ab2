#include "syncer/stats.h"

#include <array>
#include <utility>

#include "infra/debugfmt.h"
#include "infra/logger.h"

namespace syncer::observe {

namespace {

constexpr std::string_view kTarget = "syncer::observe";

using Counter = std::atomic<uint64_t> SyncerStatValues::*;
struct MethodCounter {
  std::string_view name;
  Counter counter;
};
// In the order of the per-method map.
constexpr std::array<MethodCounter, 7> kProbeMethods{{
    {"FileBlob", &SyncerStatValues::probe_deduped_file_blob},
    {"File64K", &SyncerStatValues::probe_deduped_file_64k},
    {"File256K", &SyncerStatValues::probe_deduped_file_256k},
    {"File512K", &SyncerStatValues::probe_deduped_file_512k},
    {"File1M", &SyncerStatValues::probe_deduped_file_1m},
    {"File4M", &SyncerStatValues::probe_deduped_file_4m},
    {"File8M", &SyncerStatValues::probe_deduped_file_8m},
}};

const MethodCounter* find_method(std::string_view name) {
  for (const auto& m : kProbeMethods)
    if (m.name == name) return &m;
  return nullptr;
}

}  // namespace

void SyncerStatValues::update_routed(SyncerStat stat) {
  const uint64_t amount = stat.amount();
  switch (stat.kind()) {
    case SyncerStat::Kind::ProbeDeduped:
      if (stat.sync_method()) update_probe_deduped_by_sync_method(*stat.sync_method(), amount);
      probe_deduped_size.fetch_add(amount, std::memory_order_relaxed);
      return;
    case SyncerStat::Kind::RestoreItemDone: {
      auto& c = stat.is_folder() ? (stat.as_error() ? restore_done_folder_as_error : restore_done_folder)
                                 : (stat.as_error() ? restore_done_file_as_error : restore_done_file);
      c.fetch_add(amount, std::memory_order_relaxed);
      return;
    }
    case SyncerStat::Kind::RestoreBlockDone:
      (stat.as_error() ? restore_done_block_as_error : restore_done_block).fetch_add(amount, std::memory_order_relaxed);
      return;
    default:  // simple kinds never reach here
      return;
  }
}

void SyncerStatValues::update_probe_deduped_by_sync_method(std::string_view sync_method, uint64_t amount) {
  if (auto* m = find_method(sync_method)) {
    (this->*(m->counter)).fetch_add(amount, std::memory_order_relaxed);
  } else if (sync_method == "Folder") {
    VLOG_WARN(kTarget).message("Probe deduplication attempted for folder sync method - folders have no data content");
  } else {
    std::string msg = "Unknown sync method for probe dedup stat: ";
    msg += sync_method;
    VLOG_WARN(kTarget).message(msg);
  }
}

std::optional<uint64_t> SyncerStatValues::get_probe_deduped_field(std::string_view sync_method) const {
  if (auto* m = find_method(sync_method)) return (this->*(m->counter)).load(std::memory_order_relaxed);
  return std::nullopt;
}

std::unordered_map<std::string, uint64_t> SyncerStatValues::get_probe_deduped_sync_method_map() const {
  std::unordered_map<std::string, uint64_t> out;
  for (const auto& m : kProbeMethods) {
    uint64_t v = (this->*(m.counter)).load(std::memory_order_relaxed);
    if (v > 0) out.emplace(std::string(m.name), v);
  }
  return out;
}

std::string SyncerStatValues::debug() const {
  infra::debugfmt::Record r("SyncerStatValues");
#define SYNCER_STAT_DEBUG(name) r.field(#name, name.load(std::memory_order_relaxed));
  SYNCER_STAT_COUNTERS(SYNCER_STAT_DEBUG, SYNCER_STAT_DEBUG)
#undef SYNCER_STAT_DEBUG
  return r.finish();
}

std::string GenericCacheStats::debug() const {
  return infra::debugfmt::Record("GenericCacheStats")
      .field("hits", hits)
      .field("misses", misses)
      .field("inflight_hits", inflight_hits)
      .finish();
}

}  // namespace syncer::observe
