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

// ---- the file: header, the schema of CheckpointContent for the file's version, the record.
// Version 4 is written; versions 0 to 4 are read, missing fields taking their defaults.
inline constexpr uint32_t kFileVersion = 4;
// The bytes of a version-4 file.
std::string encode(const CheckpointContent& c);
// The record, or the load failure's debug form.
infra::Expected<CheckpointContent, std::string> decode(std::string_view bytes);
infra::Expected<CheckpointContent, std::string> load_file(const std::string& path);
// Writes the file at `path` (created 0600, synced); the I/O error.
std::error_code save_file(const std::string& path, const CheckpointContent& c);
// The paths of the content that are not valid UTF-8; a content with one is never saved.
std::optional<std::string> first_non_utf8_path(const CheckpointContent& c);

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
