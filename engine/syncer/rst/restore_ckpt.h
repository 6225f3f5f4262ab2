#pragma once
// The restore's resume record. RestoreCheckpoint registers every listed block, file, folder
// and container under its listing page, marks them done as the service confirms them, and
// has a checkpoint task save the resume point every so many confirmed bytes or containers.
// OldCheckpoint answers the listing's questions when a restore resumes from that file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "infra/sync/channel.h"
#include "syncer/error.h"
#include "syncer/rst/checkpoint.h"
#include "syncer/rst/params.h"
#include "syncer/rst/pathkey.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::pipedefs {
struct ObjectInfo;
}

namespace syncer::rst::restore_ckpt {

inline constexpr const char* kKeyFile = "File";
inline constexpr const char* kKeyBlock = "Block";

// One checkpointed item: a whole file {path, "File", 0} or a block {path, "Block", offset}.
// Paths compare as paths.
struct CheckpointKey {
  std::string path;
  std::string key_type;
  uint64_t offset = 0;

  static CheckpointKey file(std::string path) { return {std::move(path), kKeyFile, 0}; }
  static CheckpointKey block(std::string path, uint64_t offset) { return {std::move(path), kKeyBlock, offset}; }
  bool operator==(const CheckpointKey& o) const {
    return offset == o.offset && key_type == o.key_type && pathkey::equal(path, o.path);
  }
  std::string debug() const;
};

// The listing page an item came from: the folder listed, the page's leading path and cookie.
struct CheckpointCookie {
  std::string parent_path;
  std::string leading_path;
  std::string cookie;

  bool empty() const { return parent_path.empty() && leading_path.empty() && cookie.empty(); }
  bool operator==(const CheckpointCookie& o) const {
    return cookie == o.cookie && pathkey::equal(parent_path, o.parent_path) &&
           pathkey::equal(leading_path, o.leading_path);
  }
  std::string debug() const;
};

// A path as a set member: compared and hashed as a path.
struct PathItem {
  std::string path;
  bool operator==(const PathItem& o) const { return pathkey::equal(path, o.path); }
};

}  // namespace syncer::rst::restore_ckpt

template <>
struct std::hash<syncer::rst::restore_ckpt::CheckpointKey> {
  size_t operator()(const syncer::rst::restore_ckpt::CheckpointKey& k) const noexcept {
    size_t h = syncer::rst::pathkey::hash(k.path);
    h ^= std::hash<std::string>{}(k.key_type) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(k.offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
template <>
struct std::hash<syncer::rst::restore_ckpt::CheckpointCookie> {
  size_t operator()(const syncer::rst::restore_ckpt::CheckpointCookie& c) const noexcept {
    size_t h = std::hash<std::string>{}(c.cookie);
    h ^= syncer::rst::pathkey::hash(c.parent_path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= syncer::rst::pathkey::hash(c.leading_path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};
template <>
struct std::hash<syncer::rst::restore_ckpt::PathItem> {
  size_t operator()(const syncer::rst::restore_ckpt::PathItem& p) const noexcept {
    return syncer::rst::pathkey::hash(p.path);
  }
};

namespace syncer::rst::restore_ckpt {

using KeyCheckPoint = checkpoint::CheckPoint<CheckpointKey, CheckpointCookie>;
using PathCheckPoint = checkpoint::CheckPoint<PathItem, CheckpointCookie>;

inline constexpr uint64_t kDefaultBytesBetweenSaves = 64ull << 20;
inline constexpr uint64_t kDefaultContainersBetweenSaves = 50;
inline constexpr size_t kTrackQueue = 10;

// A message to the checkpoint task.
struct TrackCkpt {
  enum Kind { BlockDone, ContainerDone, End } kind = BlockDone;
  uint64_t bytes = 0;  // BlockDone
};

// What a saved file holds (the file layout is restore_ckpt_file).
struct CheckpointContent {
  std::string snapshot_id;
  std::optional<std::string> diff_base_snapshot_id;
  std::vector<std::string> paths;
  bool exclude_quarantined = false;
  std::string resume_path;
  CheckpointCookie ccookie;
  std::vector<CheckpointKey> done_items;
  std::vector<std::string> inflight_folders;
  std::vector<std::string> done_containers;
  bool is_container_checkpoint = false;

  bool operator==(const CheckpointContent&) const = default;
};

// The request a checkpoint belongs to; a saved file must match it to be resumed from.
struct RestoreIdentity {
  std::vector<std::string> paths;
  std::string snapshot_id;
  std::optional<std::string> diff_base_snapshot_id;
  bool exclude_quarantined = false;
};

class OldCheckpoint;

// Copies share the three lists, the queue and the stop mark.
class RestoreCheckpoint {
 public:
  RestoreCheckpoint(std::string path, uint64_t bytes_between_saves, uint64_t containers_between_saves,
                    CheckpointMode mode);

  const std::string& path() const { return path_; }
  CheckpointMode mode() const { return mode_; }
  uint64_t bytes_between_saves() const { return bytes_between_saves_; }
  uint64_t containers_between_saves() const { return containers_between_saves_; }

  // ---- registration (listing side)
  void new_block(const CheckpointCookie& cookie, std::string path, uint64_t offset);
  // Folders in the folder list, containers in the container list, anything else as a file.
  void new_object(const CheckpointCookie& cookie, std::string path, const pipedefs::ObjectInfo& obj);
  // Container-level restores only.
  void new_container(const CheckpointCookie& cookie, std::string path);

  // ---- done marks (consumer side)
  boost::asio::awaitable<void> done_block(CheckpointCookie cookie, std::string path, uint64_t offset,
                                          uint64_t bytes);
  void done_object(const CheckpointCookie& cookie, std::string path, bool is_folder);
  boost::asio::awaitable<void> done_container(CheckpointCookie cookie, std::string path);
  // The service gave up on a file (its partial copy is gone): the file and every block of it
  // lose their done marks, so a resumed restore lists and writes the whole file again.
  void failed_object(const std::string& path);

  KeyCheckPoint& key_checkpoint() { return key_checkpoint_; }
  PathCheckPoint& folder_checkpoint() { return folder_checkpoint_; }
  PathCheckPoint& container_checkpoint() { return container_checkpoint_; }

 private:
  std::string path_;
  uint64_t bytes_between_saves_;
  uint64_t containers_between_saves_;
  CheckpointMode mode_;
  KeyCheckPoint key_checkpoint_;
  PathCheckPoint folder_checkpoint_;
  PathCheckPoint container_checkpoint_;

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace syncer::rst::restore_ckpt
