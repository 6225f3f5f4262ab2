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
#include <string_view>
#include <system_error>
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
#include "syncer/rst/restore_ckpt_file.h"

namespace syncer::context {
class Context;
}
namespace syncer::rst::pipedefs {
struct ObjectInfo;
}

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

  // ---- the checkpoint task
  // Starts the task that saves every `bytes_between_saves` confirmed bytes or
  // `containers_between_saves` confirmed containers. Nothing with mode None.
  void start_checkpoint(const std::shared_ptr<context::Context>& ctx, RestoreIdentity identity);
  // The resume record of an earlier attempt; an unusable file is moved aside to ".debug".
  boost::asio::awaitable<infra::Expected<OldCheckpoint, error::Error>> get_saved_checkpoint(
      std::shared_ptr<context::Context> ctx, RestoreIdentity identity);
  // The session closes: the task deletes the file and stops.
  boost::asio::awaitable<void> end();
  // Deletes the file now; later saves are skipped, so it is not written back.
  boost::asio::awaitable<void> cleanup(std::shared_ptr<context::Context> ctx);

  // ---- file steps (blocking)
  static infra::Expected<CheckpointContent, error::Error> retrieve(const std::string& path,
                                                                  const RestoreIdentity& identity);
  // Writes path + ".new", then renames it over the path.
  static std::error_code save(const std::string& path, const CheckpointContent& content);
  static std::error_code do_delete_checkpoint(const std::string& path);
  static void save_debug(const std::string& path);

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

// What an earlier attempt finished, as the listing asks it on resume. Read-only.
class OldCheckpoint {
 public:
  static OldCheckpoint new_(CheckpointCookie cookie, std::string resume_path, std::vector<CheckpointKey> done_items,
                            std::vector<std::string> inflight_folders);
  static OldCheckpoint new_container_checkpoint(CheckpointCookie cookie, std::vector<std::string> done_containers);

  const CheckpointCookie& get_checkpoint() const { return cookie_; }
  const std::string& resume_path() const { return resume_path_; }
  bool is_container_checkpoint() const { return is_container_checkpoint_; }
  // False for an item of another listing page (both the cookie text and the parent differ).
  bool contains(const std::string& parent_path, const std::string& cookie, const std::string& path,
                const std::string& key_type, uint64_t offset) const;
  // Some blocks of the file were confirmed, the file was not.
  bool is_file_inflight(const std::string& path) const;
  // The folder was in flight when the earlier attempt stopped.
  bool is_folder_inflight(const std::string& path) const;
  bool is_container_done(const std::string& path) const;
  bool is_folder_checkpoint_resumable() const;

 private:
  CheckpointCookie cookie_;
  std::string resume_path_;
  std::unordered_set<CheckpointKey> done_items_;
  std::unordered_set<PathItem> inflight_folders_;
  std::unordered_set<PathItem> inflight_files_;
  std::unordered_set<PathItem> done_containers_;
  bool is_container_checkpoint_ = false;
};

}  // namespace syncer::rst::restore_ckpt
