#pragma once
// Everything the service decides about a restore before it starts.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace syncer::rst {

enum class CheckpointMode : uint8_t { BlockLevel, FileLevel, ContainerLevel, None };

// The service's number for a mode: 0 block, 1 file, 2 container, 3 none; anything
// else is block level. Mapped by value, never cast.
inline CheckpointMode checkpoint_mode_from_c(uint8_t mode) {
  switch (mode) {
    case 1: return CheckpointMode::FileLevel;
    case 2: return CheckpointMode::ContainerLevel;
    case 3: return CheckpointMode::None;
    default: return CheckpointMode::BlockLevel;
  }
}

struct RestoreParams {
  std::optional<std::string> diff_base_snapshot_id;
  std::string checkpoint_path;
  uint64_t checkpoint_after = 0;
  uint64_t checkpoint_after_container = 0;
  bool exclude_quarantined = false;
  uint32_t download_meta_worker_count = 0;
  uint32_t download_meta_max_size = 0;
  bool ordered_restore = false;
  CheckpointMode checkpoint_mode = CheckpointMode::BlockLevel;
  bool restore_containers = false;
  std::optional<std::set<std::string>> include_containers;  // raw path bytes; absent: no limit
};

}  // namespace syncer::rst
