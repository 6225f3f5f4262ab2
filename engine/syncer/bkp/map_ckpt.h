#pragma once
// What the C interface needs of the map checkpoint of a hash-cache rebuild: the
// checkpoint itself is the hash cache's; records of the rebuild stream reach it
// through this interface.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qnspec/list_records.h"
#include "waitg/waitgroup.h"

namespace syncer::bkp::map_ckpt {

class MapCheckpoint {
 public:
  virtual ~MapCheckpoint() = default;
  // Records 100099 "Error while rebuilding map" unless an error is recorded already.
  virtual void set_error() = 0;
  // Counts one handed-out object as written, unless an error is recorded.
  virtual void done_object(const std::string& key1, const std::string& key2) = 0;
  // The checkpoint file; empty when the rebuild keeps none.
  virtual std::string file_path() const { return {}; }

  // The file whose presence makes the next load discard the checkpoint.
  static std::string invalidation_intent_path(const std::string& ckpt_path) {
    return ckpt_path + "-inv.ckptinvalidated";
  }
};

}  // namespace syncer::bkp::map_ckpt

namespace syncer::bkp::hcutils {

// The checkpoint share of one rebuild-stream item.
struct MapCheckpointInfo {
  std::string key1;
  std::string key2;
  std::shared_ptr<map_ckpt::MapCheckpoint> ckpt;
  waitg::waitgroup::WaitGuard guard;

  // Reports the object done, then drops the checkpoint share and the wait-group guard.
  static void free(MapCheckpointInfo info) { info.ckpt->done_object(info.key1, info.key2); }
};

// One item of the rebuild stream.
struct MapResponseItem {
  qnspec::restore_spec::ListResponseItem item;
  std::optional<MapCheckpointInfo> ckpt_info;
};

}  // namespace syncer::bkp::hcutils
