#pragma once
// The restore checkpoint file: the stored record and its keys, and the file's layout
// (header, the schema of CheckpointContent for the file's version, the record). Version 4
// is written; versions 0 to 4 are read, fields a version lacks taking their defaults.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "infra/expected.h"
#include "syncer/rst/pathkey.h"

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

// What a saved file holds.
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

}  // namespace syncer::rst::restore_ckpt
