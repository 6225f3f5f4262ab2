#pragma once
// The resumable checkpoint of a map download: listed objects and blocks are registered
// under their page cookie and marked done when their data reached the hash cache or the
// service; a checkpoint task saves the resume cookie every so many done marks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "qnspec/list_records.h"
#include "syncer/error.h"
#include "syncer/hcache_type.h"
#include "syncer/rst/checkpoint.h"
#include "waitg/waitgroup.h"

namespace syncer::context {
class Context;
}

namespace syncer::bkp::map_ckpt {

struct CheckpointKey {
  std::string path;
  std::string kind;  // "File" or "Block"
  uint64_t offset = 0;

  static CheckpointKey new_file_key(std::string path) { return {std::move(path), "File", 0}; }
  static CheckpointKey new_block_key(std::string path, uint64_t offset) { return {std::move(path), "Block", offset}; }
  bool operator==(const CheckpointKey&) const = default;
};

struct CheckpointCookie {
  std::string cookie;
  bool operator==(const CheckpointCookie&) const = default;
};

}  // namespace syncer::bkp::map_ckpt

template <>
struct std::hash<syncer::bkp::map_ckpt::CheckpointKey> {
  size_t operator()(const syncer::bkp::map_ckpt::CheckpointKey& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.path);
    h ^= std::hash<std::string>{}(k.kind) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(k.offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
template <>
struct std::hash<syncer::bkp::map_ckpt::CheckpointCookie> {
  size_t operator()(const syncer::bkp::map_ckpt::CheckpointCookie& c) const noexcept {
    return std::hash<std::string>{}(c.cookie);
  }
};

namespace syncer::bkp::map_ckpt {

struct CheckpointContent {
  CheckpointCookie ccookie;
  uint64_t resync_id = 0;
  uint64_t generation_id = 0;
  bool hc_download = false;
  bool operator==(const CheckpointContent&) const = default;
  std::string debug() const;
};

using CheckPoint = syncer::rst::checkpoint::CheckPoint<CheckpointKey, CheckpointCookie>;
using KeyBatch = CheckPoint::Batch;

// A message to the checkpoint task: a count of done marks, or the end of the download.
struct TrackCkpt {
  enum Kind { Done, End } kind = Done;
  uint64_t count = 0;
};

inline constexpr uint64_t kSaveEvery = 8192;
inline constexpr size_t kTrackQueue = 8192;

class MapCheckpoint {
 public:
  MapCheckpoint(std::shared_ptr<context::Context> ctx, std::string path, uint64_t save_every, uint64_t resync_id,
                uint64_t generation_id, bool hc_download);
  virtual ~MapCheckpoint() = default;
  MapCheckpoint(const MapCheckpoint&) = delete;
  MapCheckpoint& operator=(const MapCheckpoint&) = delete;

  // Records 100099 "Error while rebuilding map" unless an error is recorded already.
  virtual void set_error();
  // The consumer freed a forwarded object: marks it done (counted), dropping a recorded error.
  virtual void done_object(const std::string& path, const std::string& cookie);
  // The checkpoint file; empty when the rebuild keeps none.
  virtual std::string file_path() const { return path_; }

  std::optional<error::Error> check_error() const;
  waitg::waitgroup::WaitGuard add_work() { return work_.add_work(); }
  std::shared_ptr<context::Context> get_ctx() const { return ctx_; }
  CheckPoint& checkpoint() { return checkpoint_; }
  uint64_t resync_id() const { return resync_id_; }
  uint64_t generation_id() const { return generation_id_; }
  bool hc_download() const { return hc_download_; }
  uint64_t save_every() const { return save_every_; }
  int32_t work_count() const { return work_.get_count(); }

  void new_object(const std::string& path, std::string cookie);
  // Marks the object's file key done; the recorded error when there is one.
  std::optional<error::Error> done_object(std::string cookie, const std::string& path, bool count);
  // Marks every key done and tells the checkpoint task, waiting for room.
  boost::asio::awaitable<std::optional<error::Error>> done_blocks(KeyBatch keys);
  // Waits until every forwarded object was freed, then lets the checkpoint task delete the
  // file. Stops waiting at a recorded error or a fatal error of the operation (an abort
  // among them) and returns it, keeping the file.
  boost::asio::awaitable<std::optional<error::Error>> end();

  void set_tracker(infra::sync::mpsc::Sender<TrackCkpt> tx);

  // ---- the file (blocking)
  static std::string invalidation_intent_path(const std::string& ckpt_path) {
    return ckpt_path + "-inv.ckptinvalidated";
  }
  static std::string tmp_path(const std::string& ckpt_path);
  static std::string debug_path(const std::string& ckpt_path);
  // Every failure is 100026.
  static infra::Expected<CheckpointContent, error::Error> retrieve(const std::string& path, uint64_t resync_id,
                                                                   uint64_t generation_id, bool hc_download);
  static infra::Expected<infra::Unit, error::Error> save(const std::string& path, const CheckpointContent& content);
  static void save_debug(const std::string& path);
  static infra::Expected<infra::Unit, error::Error> do_delete_checkpoint(const std::string& path);
  // The file's bytes, and the loader of them (the loader's own error text on failure).
  static std::string encode(const CheckpointContent& content);
  static infra::Expected<CheckpointContent, std::string> decode(std::string_view bytes);

 protected:
  // For stand-ins of the interface in tests.
  MapCheckpoint() = default;

 private:
  std::shared_ptr<context::Context> ctx_;
  std::string path_;
  uint64_t save_every_ = kSaveEvery;
  uint64_t resync_id_ = 0;
  uint64_t generation_id_ = 0;
  bool hc_download_ = false;
  CheckPoint checkpoint_;
  waitg::waitgroup::WaitGroup work_;
  mutable std::mutex mu_;  // error_ and tracker_
  std::optional<error::Error> error_;
  std::optional<infra::sync::mpsc::Sender<TrackCkpt>> tracker_;
};

// The checkpoint task: counts done marks, saves every `save_every` of them, deletes the file
// at the end. Ends when every tracking sender is gone or after the end message.
struct CheckpointLoopArgs {
  std::shared_ptr<context::Context> ctx;
  std::string path;
  CheckPoint checkpoint;
  uint64_t save_every = kSaveEvery;
  uint64_t resync_id = 0;
  uint64_t generation_id = 0;
  bool hc_download = false;
};
boost::asio::awaitable<void> checkpoint_loop(CheckpointLoopArgs args, infra::sync::mpsc::Receiver<TrackCkpt> rx);

}  // namespace syncer::bkp::map_ckpt

namespace syncer::bkp::hcutils {

// The checkpoint share of one rebuild-stream item.
struct MapCheckpointInfo {
  std::string key1;  // the path
  std::string key2;  // the page cookie
  std::shared_ptr<map_ckpt::MapCheckpoint> ckpt;
  waitg::waitgroup::WaitGuard guard;

  // Reports the object done, then drops the checkpoint share and the wait-group guard.
  static void free(MapCheckpointInfo info) { info.ckpt->done_object(info.key1, info.key2); }
};

// One item of the rebuild stream.
struct MapResponseItem {
  qnspec::restore_spec::ListResponseItem item;
  std::optional<MapCheckpointInfo> ckpt_info;

  // The whole-file checksum of a small file: its first chunk's; empty otherwise.
  std::vector<uint8_t> get_blob_checksum() const;
};

// ---- rebuild-side setup of the checkpoint

struct InitMapCkpt {
  std::string cookie;  // empty: nothing to resume
  std::shared_ptr<map_ckpt::MapCheckpoint> ckpt;
  bool valid = false;
};
boost::asio::awaitable<InitMapCkpt> init_map_ckpt(std::shared_ptr<context::Context> ctx, const HCacheType& hctype,
                                                  uint64_t save_every, uint64_t generation_id, bool hc_download);

}  // namespace syncer::bkp::hcutils
