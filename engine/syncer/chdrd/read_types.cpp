// Ranges, request kinds and chunk-list keys of a read.

#include <limits>

#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "syncer/chdrd/types.h"
#include "syncer/rst/pathkey.h"

namespace syncer::chdrd::types {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

std::string quoted(std::string_view s) {
  std::string out;
  infra::debugfmt::append_quoted(out, s);
  return out;
}

}  // namespace

const char* to_string(ReqType t) { return t == ReqType::Ahead ? "Ahead" : "Current"; }

infra::Expected<infra::Unit, error::Error> ReqBlockInfo::validate(uint64_t file_size, std::string path) const {
  using Tag = error::ErrorKind::Tag;
  if (offset >= file_size) {
    VLOG_ERROR("syncer::chdrd::types")
        .message("Requested offset is out of bound for path=" + quoted(path) + ".")
        .field("cached_read_op", "read_file")
        .field("offset", offset);
    return infra::unexpected(error::Error(error::ErrorKind(Tag::InvalidReadOffset).counts(offset).path(std::move(path))));
  }
  if (size > file_size - offset) {  // offset + size > file_size, without the sum
    VLOG_ERROR("syncer::chdrd::types")
        .message("Requested size is more than file size for path=" + quoted(path))
        .field("cached_read_op", "read_file")
        .field("file_size", file_size)
        .field("req_size", size);
    return infra::unexpected(error::Error(error::ErrorKind(Tag::InvalidReadSize).counts(size).path(std::move(path))));
  }
  return infra::Unit{};
}

std::optional<ReqBlockInfo> ReqBlockInfo::next_block_info(uint64_t block_size, uint64_t file_size,
                                                          uint64_t read_ahead_count) const {
  if (block_size == 0 || read_ahead_count == 0) return std::nullopt;
  const uint64_t end = sat_add(offset, size);
  const uint64_t e = end % block_size == 0 ? end : sat_add(end - end % block_size, block_size);
  if (file_size <= e) return std::nullopt;  // also every saturated sum: they are >= any file size
  const uint64_t w = sat_mul(block_size, read_ahead_count);
  const uint64_t window_end = sat_mul(w, e / w + (e % w != 0) + 1);
  return ReqBlockInfo{e, std::min(file_size - e, window_end - e)};
}

std::string ReqBlockInfo::debug() const {
  return infra::debugfmt::Record("ReqBlockInfo").field("offset", offset).field("size", size).finish();
}

bool MetaCacheKey::operator==(const MetaCacheKey& o) const {
  return offset == o.offset && snapshot_id == o.snapshot_id && rst::pathkey::equal(path, o.path);
}

std::size_t MetaCacheKey::hash() const {
  std::size_t h = std::hash<std::string>{}(snapshot_id);
  h ^= rst::pathkey::hash(path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string MetaCacheKey::debug() const {
  return infra::debugfmt::Record("MetaCacheKey")
      .field("snapshot_id", snapshot_id)
      .field("path", path)
      .field("offset", offset)
      .finish();
}

}  // namespace syncer::chdrd::types
