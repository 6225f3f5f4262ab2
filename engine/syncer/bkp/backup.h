#pragma once
// The backup session as the C interface reaches it: what the synchronous calls read
// or switch, the error report of a failed command and the per-export call counters.
// The session itself (its context, pipeline and hash cache) implements it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "infra/mem.h"
#include "infra/stats.h"
#include "qnconnector/nw_interface.h"
#include "syncer/bkp/file_args.h"
#include "syncer/error.h"
#include "syncer/stats.h"

namespace syncer::bkp::backup {

// The session's figures, in the order the service reads them.
struct Stats {
  uint32_t num_qnapi_nw_retry = 0;
  uint64_t qnapi_nw_retry_duration = 0;
  uint32_t num_s3api_nw_retry = 0;
  uint64_t s3api_nw_retry_duration = 0;
  uint64_t data_transferred_to_cloud = 0;
  uint64_t data_transferred_to_cache = 0;
  uint64_t src_data_transferred_to_cloud = 0;
  uint64_t src_data_transferred_to_cache = 0;
  uint64_t hc_deduped_size = 0;
  uint64_t probe_deduped_size = 0;
  uint64_t upload_deduped_size = 0;
  uint64_t failed_blocks_on_cloud = 0;
  uint64_t failed_blocks_on_cache = 0;
  uint64_t failed_blocks_on_quennar = 0;
  uint64_t bag_count = 0;
  uint64_t blocks_bagged_count = 0;
  uint64_t src_bytes_bagged = 0;
  uint64_t comp_bytes_bagged = 0;
  uint64_t qn_bytes_inbound = 0;
  uint64_t s3_bytes_inbound = 0;
  uint64_t kw_bytes_inbound = 0;
  uint64_t qn_bytes_outbound = 0;
  uint64_t s3_bytes_outbound = 0;
  uint64_t kw_bytes_outbound = 0;
  uint64_t hc_rebuild_block_bmaps_write_elapsed = 0;
  uint64_t hc_rebuild_blob_bmaps_write_elapsed = 0;
  uint64_t hc_rebuild_block_bmaps_written = 0;
  uint64_t hc_rebuild_blob_bmaps_written = 0;
  uint64_t hc_rebuild_fetch_elapsed = 0;
  uint64_t hc_rebuild_fetch_count = 0;
  uint64_t hc_rebuild_objects_received = 0;
  uint64_t hc_rebuild_bmaps_received = 0;
  uint64_t smap_rebuild_objects_written = 0;
  uint64_t smap_rebuild_objects_sent = 0;
  uint64_t checkpoint_disk_write_elapsed = 0;
};

struct State {
  bool window_expired = false;  // the recorded fatal error is 100031
  bool is_paused = false;
};

class Backup {
 public:
  virtual ~Backup() = default;

  // The sync method name for a file, from the sync configuration's rules. An
  // absent previous method is an unknown one.
  virtual std::string get_sync_method(const std::string& path, FileStat stat,
                                      const std::optional<std::string>& prev_sync_method, bool no_blob) = 0;
  virtual Stats stats() const = 0;
  virtual State state() const = 0;
  virtual infra::stats::CacheStatus cache_status() const = 0;
  virtual std::map<std::string, uint64_t> get_probe_deduped_sync_method_map() const = 0;
  virtual std::vector<std::string> get_inuse_nwinterfaces() const = 0;
  virtual std::optional<qnconnector::NWInterface> get_data_network_interface() const = 0;
  virtual std::optional<qnconnector::NWInterface> get_meta_network_interface() const = 0;
  virtual uint64_t max_small_attr_size() const = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void refresh_bwlimit(uint64_t bytes_per_second) = 0;
  // Gives an unused data buffer of alloc_mem back with its memory-limit charge.
  virtual void free_mem(infra::mem::Buffer buf) = 0;
  // Counts one call of a counted export in the session's statistics.
  virtual void update_stat(observe::SyncerStat s) = 0;
  // Records a failed command's error with the session; returns what the caller gets.
  virtual error::Error report_error(error::Error e) = 0;
};

}  // namespace syncer::bkp::backup
