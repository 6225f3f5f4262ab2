#include "syncer/chdrd/types.h"

#include "infra/debugfmt.h"
#include "syncer/rst/pathkey.h"

namespace syncer::chdrd::types {

bool FileStatCacheKey::operator==(const FileStatCacheKey& o) const {
  return snapshot_id == o.snapshot_id && rst::pathkey::equal(path, o.path);
}

std::size_t FileStatCacheKey::hash() const {
  const std::size_t h = std::hash<std::string>{}(snapshot_id);
  return h ^ (rst::pathkey::hash(path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string FileStatCacheKey::debug() const {
  return infra::debugfmt::Record("FileStatCacheKey").field("snapshot_id", snapshot_id).field("path", path).finish();
}

}  // namespace syncer::chdrd::types
