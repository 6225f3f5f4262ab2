#pragma once
// The hash-cache choice of an operation: building the manager of the chosen kind for
// one backup set, and deleting a set's cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hc/hc.h"
#include "infra/expected.h"
#include "syncer/hcache_type.h"

namespace infra::runtime {
class SpannedRuntime;
class CpuPool;
}  // namespace infra::runtime
namespace syncer::error {
class Error;
}
namespace syncer::context {
class Context;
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

}  // namespace syncer::bkp::hcutils
