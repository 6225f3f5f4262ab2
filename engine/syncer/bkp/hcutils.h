#pragma once
// The hash-cache choice of an operation: building the manager of the chosen kind for
// one backup set, and deleting a set's cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hc/hc.h"
#include "infra/expected.h"
#include "syncer/error.h"
#include "syncer/hcache_type.h"

namespace infra::runtime {
class SpannedRuntime;
class CpuPool;
}  // namespace infra::runtime
namespace syncer::context {
class Context;
}
namespace syncer::bkp::map_ckpt {
class MapCheckpoint;
}

namespace syncer::bkp::hcutils {

// skip_blob: the backup parameters' skip-blob flag; absent when the operation is not a
// backup. With the flag set the blob registry is emptied and the manager wrapped so
// small files stay out of the cache.
hc::Result<hc::SharedManager> create_hc_manager(const infra::runtime::SpannedRuntime& rt, const HCacheType& choice,
                                                uint32_t cset_id, std::optional<bool> skip_blob,
                                                std::shared_ptr<infra::runtime::CpuPool> cpu);

// The same, for one operation: the cloud kind takes the context's CPU pool, and the skip-blob flag
// comes from the context's backup parameters (an operation that is not a backup is not wrapped).
// A CPU pool that cannot be built fails the cloud kind with UnknownError.
hc::Result<hc::SharedManager> create_hc_manager(const infra::runtime::SpannedRuntime& rt, const HCacheType& choice,
                                                uint32_t cset_id, const syncer::context::Context& ctx);

// Deletes the set's cache directory (and, for the cloud kind, the cloud manager's own
// files in the work directory) and the map checkpoint; 100073 when that fails.
infra::Expected<infra::Unit, syncer::error::Error> cleanup_hcache(const HCacheType& choice, uint32_t cset_id);

std::string get_map_ckpt_path(const HCacheType& choice);

// ---- hash-cache failures met during a backup

// The engine error of a hash-cache failure: 100105 for corruption, else 100024 carrying it.
// On the operation's first corruption the service's generation is raised (or, when the
// service holds none, the rebuild's checkpoint is invalidated) so the next set-up rebuilds;
// a raise that fails is logged and tried again at the next corruption. A fatal corruption is
// recorded as the operation's error. Callers may run at once: the raise happens once.
boost::asio::awaitable<error::Error> handle_hc_corruption_error(hc::error::Error err,
                                                                std::shared_ptr<context::Context> ctx,
                                                                std::shared_ptr<map_ckpt::MapCheckpoint> ckpt,
                                                                bool fatal);
// The same without a checkpoint: the pipeline's entry.
boost::asio::awaitable<error::Error> handle_hc_error(hc::error::Error err, std::shared_ptr<context::Context> ctx,
                                                     bool fatal);

// Marks the checkpoint failed and writes its invalidation intent file (empty), so the next
// load starts the rebuild from the beginning. A checkpoint without a usable path is left
// alone; failures to write the file are only logged.
boost::asio::awaitable<void> invalidate_checkpoint(std::shared_ptr<map_ckpt::MapCheckpoint> ckpt,
                                                   std::shared_ptr<context::Context> ctx);

// ---- generation counters (change-set attribute "hc-generation" against the manager's own)

// The service's generation; none when the change set holds no "hc-generation". A value that
// is absent, not UTF-8 or not a decimal number ("+" allowed, up to 2^64-1): Unknown.
boost::asio::awaitable<infra::Expected<std::optional<uint64_t>, error::Error>> get_quennar_generation(
    std::shared_ptr<context::Context> ctx);
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> set_quennar_generation(
    std::shared_ptr<context::Context> ctx, uint64_t generation);
// Writes generation + 1 to the service, then to the manager; a failed service write leaves
// the manager as it was.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> increment_hc_generation(
    std::shared_ptr<context::Context> ctx, hc::SharedManager hcm, uint64_t generation);

struct ResyncDecision {
  bool needed = true;
  uint64_t generation = 0;  // the one set-up hands to increment_hc_generation
};
// Whether the local cache must be rebuilt: when the service holds no generation, when the two
// differ, or in map resync; never for a manager without resync support.
boost::asio::awaitable<infra::Expected<ResyncDecision, error::Error>> is_hc_resync_needed(
    std::shared_ptr<context::Context> ctx, hc::SharedManager hcm, bool map_resync);

// The state-map rebuild mark "smap-rebuild-inprogress": "true" or "false" exactly; absent
// reads as false.
boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> set_quennar_smap_rebuild_inprogress(
    std::shared_ptr<context::Context> ctx, bool inprogress);
boost::asio::awaitable<infra::Expected<bool, error::Error>> get_quennar_smap_rebuild_inprogress(
    std::shared_ptr<context::Context> ctx);

// The generation text's parse: optional "+", then digits only, at most 2^64-1. The error
// text on failure.
infra::Expected<uint64_t, std::string> parse_generation(std::string_view text);

}  // namespace syncer::bkp::hcutils
