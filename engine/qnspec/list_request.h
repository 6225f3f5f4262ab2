// Request parts of the listing calls that the C interface builds: chunk-fetch items and the
// filters of the version-2 multi-snapshot fetch. Plain values; the listing codecs add the
// wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qnspec::restore_spec {

struct ListChunksRequestItemV3 {
  std::string path;  // raw bytes
  std::uint64_t size = 0;
  std::uint64_t start_offset = 0;
  std::string snapshot_id;
  bool operator==(const ListChunksRequestItemV3&) const = default;
};

struct MtimeFilter {
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  bool operator==(const MtimeFilter&) const = default;
};

struct SnapshotRange {
  std::optional<std::string> start_snapshot_id;
  std::optional<std::string> end_snapshot_id;
  std::optional<std::string> selection_criteria;
  bool operator==(const SnapshotRange&) const = default;
};

struct AttributeFilter {
  std::string attr_id;
  std::string data_type;
  std::string operator_;
  std::vector<std::uint8_t> value;
  bool operator==(const AttributeFilter&) const = default;
};

struct ListMultiSnapshotsFilterV2 {
  std::optional<std::string> qn_obj_type;
  std::optional<MtimeFilter> mtime_filter;
  std::optional<SnapshotRange> snapshot_range;
  std::optional<std::vector<AttributeFilter>> attribute_filters;
  bool operator==(const ListMultiSnapshotsFilterV2&) const = default;
};

struct PathRange {
  std::string start_prefix;  // raw bytes
  std::string end_prefix;    // raw bytes
  bool operator==(const PathRange&) const = default;
};

}  // namespace qnspec::restore_spec
